// The body of one incoming request as a pull source, provided by the front end that
// received the request. Handlers read it; a body they leave unread is the front end's to
// drain or to give up on.
#pragma once

#include <cstdint>
#include <optional>

#include "common/task.h"
#include "http/body_chunk.h"
#include "http/connection_shares.h"

namespace stavora::http {

class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The length the request announced, when it announced one.
  virtual std::optional<std::uint64_t> announced_length() const noexcept = 0;
  // The next piece of the body, the end, or an error (the body broke off or was framed
  // wrongly). A piece is valid until the next read.
  virtual common::Task<BodyChunk> read() = 0;
  // True when the request has no body at all: read() would answer its end at once. A
  // handler may then skip reading.
  virtual bool empty() const noexcept { return false; }
  // The shares of the worker's pools that the connection carrying this body holds.
  virtual ConnectionShares& connection_shares() noexcept = 0;
};

}  // namespace stavora::http
