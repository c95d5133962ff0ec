// Where a matched request goes: its route group's upstream base URL, "/v1", and the path
// remainder. The remainder is confined below the upstream's "/v1/" and re-escaped,
// so a client's path can never leave that subtree or add a query or a fragment.
#pragma once

#include <string>
#include <string_view>


namespace stavora::forward {

// `base` + "/v1/" + the remainder, after removing the remainder's dot segments (so
// ".." stops at "/v1/") and percent-encoding, with upper-case hex, every byte that is
// not unreserved, a sub-delim other than ';', ':', '@' or '/'. The base is used as it stands: a
// trailing '/' or a path in it stays.
std::string build_target_url(std::string_view base, std::string_view decoded_remainder);

}  // namespace stavora::forward
