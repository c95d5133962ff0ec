// The error result of a forwarded request whose upstream exchange produced no response
// head. It owns the client's send failure and turns it into the one-line plain-text answer
// the downstream client receives, with the status and text the failure's table gives: a
// connect time-out (504), any other connect failure (400), everything else (500).
#pragma once

#include <string>

#include "client/send_failure.h"
#include "http/response.h"

namespace stavora::proxy_relay {

class SendRequestError {
 public:
  explicit SendRequestError(client::SendFailure&& failure) noexcept : failure_(std::move(failure)) {}

  const client::SendFailure& failure() const noexcept { return failure_; }

  unsigned status_code() const noexcept;
  // The complete answer: status_code(), `content-type: text/plain; charset=utf-8` and the
  // display text as a body of known size, so the front end frames it with its length.
  http::Response error_response() const;
  // The failure's display text alone: no prefix, no newline.
  std::string display() const;
  // "SendRequestError(" + the failure's structure with its texts + ")", for diagnostics.
  std::string debug() const;

 private:
  client::SendFailure failure_;
};

}  // namespace stavora::proxy_relay
