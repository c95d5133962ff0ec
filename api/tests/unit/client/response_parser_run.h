// Drives a response parser the way the HTTP client reads answers from one upstream
// connection (reads of chosen sizes into a buffer, interim heads passed over, then the body
// piece by piece, answers one after another while the connection stays usable) and records
// what it produced, and each feed call. The unit tests and the fuzz harness run the
// product's parser and the reference parser this way and compare the records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/error.hpp>

namespace stavora::client::testing {

struct ParsedResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keep_alive = false;
  std::optional<std::uint64_t> content_length;
  boost::beast::error_code error;  // the end of the connection in a head: partial_message
  bool body_error = false;         // the error came after the head
  bool operator==(const ParsedResponse&) const = default;
};

struct ParserRun {
  std::vector<ParsedResponse> responses;
  // Per feed call: bytes offered, consumed, piece size, error, head done, done.
  std::vector<std::string> calls;
  bool operator==(const ParserRun&) const = default;
};

// `reads`: the sizes of successive reads, the last one repeating; empty for one read of all.
template <class Parser>
ParserRun run_parser(std::string_view input, bool bodiless, std::span<const std::size_t> reads,
                     int max_responses = 8) {
  namespace beast_http = boost::beast::http;
  ParserRun run;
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
  for (int r = 0; r < max_responses; ++r) {
    std::optional<Parser> parser(std::in_place, bodiless);
    ParsedResponse response;
    const auto feed = [&]() -> std::size_t {
      std::string_view piece;
      boost::beast::error_code ec;
      const std::size_t offered = buffer.size();
      const std::size_t used = parser->feed(buffer, piece, ec);
      run.calls.push_back(std::to_string(offered) + " " + std::to_string(used) + " " +
                          std::to_string(piece.size()) + " " + ec.message() + " " +
                          std::to_string(parser->is_header_done()) +
                          std::to_string(parser->is_done()));
      if (ec == beast_http::error::need_more) ec = {};
      response.error = ec;
      response.body.append(piece);
      buffer.erase(0, used);
      return used;
    };
    for (int interim = 0;;) {
      if (!buffer.empty()) {
        feed();
        if (response.error) break;
        if (parser->is_header_done()) {
          if (parser->status() >= 200 || ++interim > 16) break;
          parser.emplace(bodiless);
          continue;
        }
      }
      if (!read_some()) {
        response.error = beast_http::error::partial_message;
        break;
      }
    }
    if (!response.error && parser->is_header_done()) {
      response.status = parser->status();
      for (const auto& field : parser->headers()) {
        response.headers.emplace_back(field.name, field.value);
      }
      response.content_length =
          parser->content_length() ? std::optional(*parser->content_length()) : std::nullopt;
      while (!parser->is_done() && !response.error) {
        if (!buffer.empty() && feed() > 0) continue;
        if (response.error || parser->is_done()) break;
        if (!read_some()) {
          boost::beast::error_code ec;
          parser->put_eof(ec);
          response.error = ec;
        }
      }
      response.body_error = static_cast<bool>(response.error);
      if (parser->is_done()) response.keep_alive = parser->keep_alive();
    }
    run.responses.push_back(std::move(response));
    if (run.responses.back().error || !parser->is_done() || parser->need_eof()) break;
    if (buffer.empty() && input.empty()) break;
  }
  return run;
}

}  // namespace stavora::client::testing
