// The pull stream through which a response body travels from its producer (an upstream
// connection) to the front end that writes it. Whoever holds the response owns the stream;
// dropping it releases the producer. A stream is pulled by one task at a time.
#pragma once

#include <span>

#include <boost/asio/awaitable.hpp>

namespace stavora::http {

struct BodyChunk {
  enum class Kind { data, end, error };
  Kind kind = Kind::end;
  // Valid until the next call to next() or the stream's destruction. May be empty for
  // Kind::data; an empty chunk never means the end of the body.
  std::span<const char> bytes;
  // Set on a data chunk that is known to be the body's last: the consumer may end the body
  // right after it without asking again.
  bool last = false;

  static BodyChunk data(std::span<const char> b, bool is_last = false) {
    return {Kind::data, b, is_last};
  }
  static BodyChunk end() { return {Kind::end, {}, false}; }
  static BodyChunk error() { return {Kind::error, {}, false}; }
};

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece of the body, the end, or an error (the body broke off).
  virtual boost::asio::awaitable<BodyChunk> next() = 0;
  // True when the next call to next() answers from what is already in hand, without
  // waiting for the producer: a front end may then send the response head together with
  // the first piece instead of on its own.
  virtual bool piece_ready() const noexcept { return false; }
  // The consumer is gone (its client closed, reset the stream or stopped reading): a
  // pending or later next() ends at once with an error, and the producer lets go of what it
  // holds (an upstream connection is closed, never reused).
  virtual void abandon() noexcept {}
};

}  // namespace stavora::http
