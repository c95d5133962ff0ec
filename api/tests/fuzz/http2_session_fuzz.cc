// Serves one HTTP/2 connection whose client bytes are the fuzz input. The session runs on an
// event loop over an in-memory transport that hands it the input in reads of a fuzzed size,
// lets the handlers and the writer run a few turns after the last read, and then reports the
// end of the connection; everything the session writes is dropped. The handler reads each
// request's body and answers with a small body of known size or a streamed one.
//
// The first byte: bit 0 puts the client connection preface in front of the rest, so that the
// fuzzer can spend its effort on frames; the other bits pick the read size.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/task.h"
#include "http/connection_registry.h"
#include "http2/http2_session.h"
#include "http/connection_socket.h"

namespace {

namespace asio = boost::asio;
using stavora::common::Task;
using stavora::http2::Http2Session;
using stavora::http2::Transport;

constexpr std::string_view client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Turns of the event loop given to handlers and the writer after the input has run out.
constexpr int turns_after_input = 32;
// Request body bytes a handler reads before it answers.
constexpr std::size_t max_body_read = 64 * 1024;

class InMemoryTransport final : public Transport {
 public:
  InMemoryTransport(asio::io_context& io, std::string input, std::size_t read_size)
      : socket_(io), input_(std::move(input)), read_size_(read_size) {}

  Task<std::pair<boost::system::error_code, std::size_t>> read_some(
      asio::mutable_buffer buffer) override {
    co_await asio::post(co_await asio::this_coro::executor, stavora::common::use_task);
    if (offset_ == input_.size()) {
      for (int turn = 0; turn < turns_after_input; ++turn) {
        co_await asio::post(co_await asio::this_coro::executor, stavora::common::use_task);
      }
      co_return std::pair{boost::system::error_code(asio::error::eof), std::size_t{0}};
    }
    std::size_t n = input_.size() - offset_;
    if (n > read_size_) n = read_size_;
    if (n > buffer.size()) n = buffer.size();
    input_.copy(static_cast<char*>(buffer.data()), n, offset_);
    offset_ += n;
    co_return std::pair{boost::system::error_code(), n};
  }

  Task<std::pair<boost::system::error_code, std::size_t>> write_some(
      asio::const_buffer buffer) override {
    co_await asio::post(co_await asio::this_coro::executor, stavora::common::use_task);
    co_return std::pair{boost::system::error_code(), buffer.size()};
  }

  Task<void> shutdown() override { co_return; }

  stavora::http::ConnectionSocket& socket() noexcept override { return socket_; }

 private:
  stavora::http::ConnectionSocket socket_;  // never opened: closing and cancelling are no-ops
  std::string input_;
  std::size_t offset_ = 0;
  std::size_t read_size_;
};

// Streams two pieces, a turn of the event loop apart, then ends.
class TwoPieces final : public stavora::http::BodyStream {
 public:
  Task<stavora::http::BodyChunk> next() override {
    co_await asio::post(co_await asio::this_coro::executor, stavora::common::use_task);
    if (sent_ == 2) co_return stavora::http::BodyChunk::end();
    ++sent_;
    co_return stavora::http::BodyChunk::data({piece_.data(), piece_.size()});
  }

 private:
  std::string piece_ = std::string(20'000, 'x');
  int sent_ = 0;
};

// Reads up to `max_body_read` of the body, then answers in one piece or, on /stream, in two.
class FuzzHandler final : public stavora::http::RequestHandler {
 public:
  Task<stavora::http::Response> handle(const stavora::http::RequestHead& head,
                                            stavora::http::RequestBody& body) override;
};

Task<stavora::http::Response> FuzzHandler::handle(const stavora::http::RequestHead& head,
                                                       stavora::http::RequestBody& body) {
  std::size_t received = 0;
  while (received < max_body_read) {
    const auto chunk = co_await body.read();
    if (chunk.kind != stavora::http::BodyChunk::Kind::data) break;
    received += chunk.bytes.size();
  }
  stavora::http::Response response;
  if (head.path().starts_with("/stream")) {
    response.body = std::make_unique<TwoPieces>();
  } else {
    response.headers.add("x-received", std::to_string(received));
    response.body = std::string("answer");
  }
  co_return response;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io{1};
  static stavora::http::ConnectionRegistry registry;
  static stavora::http::DeadlineTimers deadlines(io.get_executor());
  static FuzzHandler handler;
  if (size == 0) return 0;

  std::string input;
  if ((data[0] & 1) != 0) input = client_preface;
  input.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t read_size = (data[0] >> 1) == 0 ? input.size() + 1 : (data[0] >> 1) * 7u;

  io.restart();
  auto session = std::make_shared<Http2Session>(
      registry.issue(), handler, deadlines,
      std::make_unique<InMemoryTransport>(io, std::move(input), read_size),
      stavora::http2::Clock::now());
  std::weak_ptr<Http2Session> alive = session;
  Http2Session::start(std::move(session));
  // Until the session is gone: the worker timer may still stand at a deadline that nothing
  // waits for any more.
  while (!alive.expired()) io.run_one();
  io.poll();
  return 0;
}
