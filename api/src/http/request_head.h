// The head of one incoming request, as every front end (HTTP/1.x, HTTP/2) hands it over.
#pragma once

#include <string>

#include "http/header_list.h"

namespace stavora::http {

struct RequestHead {
  std::string method;   // as received, case-sensitive ("GET", "POST", ...)
  std::string target;   // the request target: path and query, as received
  unsigned version = 11;  // 10 or 11 on HTTP/1.x, 20 on HTTP/2
  HeaderList headers;   // names as received; lookups ignore case

  // The path of the target without its query string; for a target in absolute form
  // ("http://host/path"), the path after the authority.
  std::string_view path() const noexcept { return path_of(target); }

  // Whether a request target holds only visible ASCII (0x21-0x7E), as its grammar allows.
  // Anything else, a raw non-ASCII byte above all, is refused: it has no meaning as part of
  // a URI, and repairing it (each byte to U+FFFD, then escaped) would make it grow nine-fold
  // on its way upstream. Escaped, as "%C3%A9", the same bytes are fine.
  static bool is_sound_target(std::string_view t) noexcept {
    for (const char c : t) {
      if (c < 0x21 || c > 0x7E) return false;  // char may be signed: high bytes are < 0
    }
    return true;
  }

  // The same for any request target.
  static std::string_view path_of(std::string_view t) noexcept {
    t = t.substr(0, t.find('?'));
    if (t.starts_with('/')) return t;
    const auto scheme_end = t.find("://");
    if (scheme_end == std::string_view::npos) return {};
    const auto path_start = t.find('/', scheme_end + 3);
    return path_start == std::string_view::npos ? std::string_view("/") : t.substr(path_start);
  }
};

}  // namespace stavora::http
