// The current time as an HTTP date (IMF-fixdate), formatted at most once per second per
// thread, for the `date` fields the server and the client write.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace stavora::http {

// Valid until the calling thread asks again.
std::string_view http_date_now();

// Formats one instant; exposed for tests.
std::string format_http_date(std::time_t when);

}  // namespace stavora::http
