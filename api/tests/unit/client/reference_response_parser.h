// The upstream response parser built on Beast's basic_parser, kept in the tests as the
// reference that the product's own parser must match input for input (differential tests).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "http/header_list.h"

namespace stavora::client::testing {

class ReferenceResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  // `bodiless`: the request was HEAD, so no body follows whatever the head says.
  explicit ReferenceResponseParser(bool bodiless);

  unsigned status() const noexcept { return status_; }
  http::HeaderList& headers() noexcept { return headers_; }

  // Feeds buffered input; returns the bytes consumed, at most one body piece per call,
  // viewed in `piece`.
  std::size_t feed(std::string_view input, std::string_view& piece, boost::beast::error_code& ec);

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view, boost::beast::string_view,
                       int, boost::beast::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view reason, int version,
                        boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code&) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  unsigned status_ = 0;
  http::HeaderList headers_;
  std::string_view piece_;
};

}  // namespace stavora::client::testing
