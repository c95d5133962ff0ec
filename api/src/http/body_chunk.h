// One step of a body pulled piece by piece, as both body sources hand it out: the request
// body a front end received and the response body a front end writes.
#pragma once

#include <span>

namespace stavora::http {

struct BodyChunk {
  enum class Kind { data, end, error };
  Kind kind = Kind::end;
  // Valid until the next pull or the source's destruction. May be empty for Kind::data; an
  // empty chunk never means the end of the body.
  std::span<const char> bytes;
  // Set on a data chunk that its producer knows to be the body's last: the consumer may end
  // the body right after it without asking again. Producers that cannot tell leave it unset
  // and answer the next pull with the end.
  bool last = false;

  static BodyChunk data(std::span<const char> b, bool is_last = false) {
    return {Kind::data, b, is_last};
  }
  static BodyChunk end() { return {Kind::end, {}, false}; }
  static BodyChunk error() { return {Kind::error, {}, false}; }
};

}  // namespace stavora::http
