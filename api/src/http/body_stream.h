// The pull stream through which a response body travels from its producer (an upstream
// connection) to the front end that writes it. Whoever holds the response owns the stream;
// dropping it releases the producer. A stream is pulled by one task at a time.
#pragma once

#include <cstdint>
#include <optional>

#include "common/task.h"
#include "http/body_chunk.h"

namespace stavora::http {

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece of the body, the end, or an error (the body broke off).
  virtual common::Task<BodyChunk> next() = 0;
  // The body's length as its producer's framing announced it, when it announced one. For a
  // body that never comes (the answer to HEAD, a 304) it is the length the producer named
  // all the same. Front ends that write a length from the body's own word take it from here.
  virtual std::optional<std::uint64_t> announced_length() const noexcept { return std::nullopt; }
  // True when the next call to next() answers from what is already in hand, without
  // waiting for the producer: a front end may then send the response head together with
  // the first piece instead of on its own.
  virtual bool piece_ready() const noexcept { return false; }
  // While piece_ready(): what next() would give, handed over without a coroutine.
  virtual BodyChunk next_ready() { return BodyChunk::error(); }
  // The consumer is gone (its client closed, reset the stream or stopped reading): a
  // pending or later next() ends at once with an error, and the producer lets go of what it
  // holds (an upstream connection is closed, never reused).
  virtual void abandon() noexcept {}
};

}  // namespace stavora::http
