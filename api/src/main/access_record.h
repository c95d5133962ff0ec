// The access log's record of one finished request: one JSON object on one line.
//
//   {"time":"2026-12-15T19:13:10.123Z","client":"127.0.0.1","client_port":52144,
//    "protocol":"http2","tls_version":"TLSv1.3","method":"GET","authority":"api.example",
//    "path":"/v1/items/7","route":"rest_v1","upstream":"http://items:3006/v1/items/7",
//    "status":200,"bytes_received":0,"bytes_sent":512,"duration_us":1830,
//    "upstream_head_us":1410,"failure":null,"user_agent":"curl/7.88.1","request_id":null}
//
// (on one line). Every field is always present; fields with nothing to tell are null. What
// a client sent is never trusted to be text: control characters are escaped, and each byte
// that is not part of valid UTF-8 is written as the four characters \xHH, so every record is
// valid JSON and exactly one line. Two things are left out on purpose: the query string of
// the path (queries often carry tokens) and the userinfo of the upstream URL (a password).
#pragma once

#include <string>
#include <string_view>

#include "http/request_observer.h"

namespace stavora::main {

// Appends the record of `record`, ending with a line feed.
void append_access_record(std::string& out, const http::RequestRecord& record);

// `text` as the content of a JSON string (without the quotes), escaped as described above.
void append_json_escaped(std::string& out, std::string_view text);

// The path of a request target as logged: without its query string, and for a target in
// absolute form without its scheme and authority.
std::string_view path_of(std::string_view target) noexcept;

// `url` without the "user:password@" part of its authority: the text before that part and
// the text after it (all of `url` and nothing when it has none).
struct UrlWithoutUserinfo {
  std::string_view before;
  std::string_view after;
};
UrlWithoutUserinfo url_without_userinfo(std::string_view url) noexcept;

}  // namespace stavora::main
