/*
 * Answers for a failed upstream exchange by handing the one stored failure to the client's
 * functions. Status, text and recorded failure kind therefore agree, and no method changes the
 * failure.
 */
#include "proxy_relay/send_request_error.h"

namespace stavora::proxy_relay {

unsigned SendRequestError::status_code() const noexcept { return client::status_code(failure_); }

http::Response SendRequestError::error_response() const {
  http::Response response = http::Response::plain_text(status_code(), display());
  response.provenance.failure = client::kind_name(failure_);
  return response;
}

std::string SendRequestError::display() const { return client::display_text(failure_); }

std::string SendRequestError::debug() const { return "SendRequestError(" + client::debug_text(failure_) + ")"; }

}  // namespace stavora::proxy_relay
