// The body of one incoming request as a pull source, provided by the front end that
// received the request. Handlers read it; a body they leave unread is the front end's to
// drain or to give up on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

namespace stavora::http {

class RequestBody {
 public:
  enum class Status { data, end, error };
  struct Chunk {
    Status status = Status::end;
    std::span<const char> bytes;  // valid until the next read
  };

  virtual ~RequestBody() = default;
  // The length the request announced, when it announced one.
  virtual std::optional<std::uint64_t> announced_length() const noexcept = 0;
  virtual boost::asio::awaitable<Chunk> read() = 0;
};

}  // namespace stavora::http
