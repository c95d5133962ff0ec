// The standard reason phrase of an HTTP status code, for HTTP/1.x status lines.
#pragma once

#include <string_view>

namespace stavora::http {

// The registered reason phrase, or "<unknown status code>" for a code without one.
std::string_view status_reason(unsigned status) noexcept;

}  // namespace stavora::http
