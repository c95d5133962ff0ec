// Drives a request parser the way an HTTP/1.x connection reads a client (reads of chosen
// sizes into a buffer, the head until it is whole or refused, then the body piece by piece,
// requests one after another while the connection stays open) and records what it
// produced, and each call. The unit tests and the fuzz harness run the server's parser and
// the Beast-based reference parser this way and compare the records.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request_head.h"
#include "http1/request_parser.h"

namespace stavora::http1::testing {

struct ParsedRequest {
  HeadError head = HeadError::need_more;  // need_more: the input ended before the head did
  std::string method;
  std::string target;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  bool keep_alive = false;
  std::optional<std::uint64_t> length;
  std::string body;
  bool body_failed = false;
  bool body_done = false;
  bool operator==(const ParsedRequest&) const = default;

  // Whether the connection refused this request, by its head or by its body's framing.
  bool refused() const noexcept {
    return (head != HeadError::none && head != HeadError::need_more) || body_failed;
  }
};

struct RequestRun {
  std::vector<ParsedRequest> requests;
  // Per call: bytes offered, consumed, piece size, and the outcome.
  std::vector<std::string> calls;
  bool operator==(const RequestRun&) const = default;
};

// `reads`: the sizes of successive reads, the last one repeating; empty for one read of all.
template <class Parser>
RequestRun run_requests(std::string_view input, std::span<const std::size_t> reads,
                        int max_requests = 8) {
  RequestRun run;
  std::string buffer;
  std::size_t read_count = 0;
  const auto read_some = [&]() -> bool {
    if (input.empty()) return false;
    std::size_t n = input.size();
    if (!reads.empty()) n = reads[std::min(read_count++, reads.size() - 1)];
    n = std::min(std::max<std::size_t>(n, 1), input.size());
    buffer.append(input.substr(0, n));
    input.remove_prefix(n);
    return true;
  };
  for (int r = 0; r < max_requests; ++r) {
    http::RequestHead head;
    Parser parser(head);
    ParsedRequest request;
    for (;;) {
      if (!buffer.empty()) {
        HeadError error = HeadError::none;
        const std::size_t offered = buffer.size();
        const std::size_t used = parser.put_head(buffer, error);
        run.calls.push_back("head " + std::to_string(offered) + " " + std::to_string(used) + " " +
                            std::to_string(static_cast<int>(error)));
        if (error != HeadError::need_more) {
          request.head = error;
          if (error == HeadError::none) buffer.erase(0, used);
          break;
        }
        buffer.erase(0, used);
      }
      if (!read_some()) break;
    }
    if (request.head == HeadError::none) {
      request.method = head.method;
      request.target = head.target;
      request.version = head.version;
      for (const auto& field : head.headers) request.fields.emplace_back(field.name, field.value);
      request.keep_alive = parser.keep_alive_requested();
      request.length = parser.announced_length();
      while (!parser.is_done()) {
        if (!buffer.empty()) {
          std::string_view piece;
          bool failed = false;
          const std::size_t offered = buffer.size();
          const std::size_t used = parser.put_body(buffer, piece, failed);
          run.calls.push_back("body " + std::to_string(offered) + " " + std::to_string(used) +
                              " " + std::to_string(piece.size()) + " " + std::to_string(failed));
          if (failed) {
            request.body_failed = true;
            break;
          }
          request.body.append(piece);
          buffer.erase(0, used);
          if (used > 0) continue;
        }
        if (!read_some()) break;
      }
      request.body_done = parser.is_done();
    }
    run.requests.push_back(std::move(request));
    const ParsedRequest& last = run.requests.back();
    if (last.head != HeadError::none || !last.body_done || !last.keep_alive) break;
    if (buffer.empty() && input.empty()) break;
  }
  return run;
}

}  // namespace stavora::http1::testing
