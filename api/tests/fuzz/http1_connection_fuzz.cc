// Serves one HTTP/1.x connection whose client bytes are the fuzz input: the real connection
// (head and body reading, keep-alive, draining, response writing, parking when idle, the
// client watch while a streamed body waits) runs on an event loop over one end of a socket
// pair, and the other end sends the input in writes of a fuzzed size, then ends its sending
// side and reads every response byte until the connection closes. The handler reads part of
// each request's body and answers with a small body of known size or a streamed one.
//
// The first byte: bits 0-5 pick the write size (0: all at once), bit 6 how much of a body
// the handler reads (all of it, or nothing), bit 7 whether the client pauses between writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "common/task.h"
#include "http/connection_registry.h"
#include "http/connection_socket.h"
#include "http1/http1_connection.h"
#include "http1/request_scratch.h"
#include "received_input.h"

namespace {

namespace asio = boost::asio;
using stavora::common::Task;
using stavora::fuzz::require;
using Connection = stavora::http1::Http1Connection<stavora::http::ConnectionSocket>;
using ClientSocket = asio::local::stream_protocol::socket;

// Request body bytes a handler reads before it answers, when it reads the body.
constexpr std::size_t max_body_read = 64 * 1024;

// Streams two pieces, a turn of the event loop apart, then ends; ends with an error at
// once when the connection lets go of it.
class TwoPieces final : public stavora::http::BodyStream {
 public:
  Task<stavora::http::BodyChunk> next() override {
    co_await asio::post(co_await asio::this_coro::executor, stavora::common::use_task);
    if (abandoned_) co_return stavora::http::BodyChunk::error();
    if (sent_ == 2) co_return stavora::http::BodyChunk::end();
    ++sent_;
    co_return stavora::http::BodyChunk::data({piece_.data(), piece_.size()});
  }
  void abandon() noexcept override { abandoned_ = true; }

 private:
  std::string piece_ = std::string(20'000, 'x');
  int sent_ = 0;
  bool abandoned_ = false;
};

// Reads the body (up to `max_body_read`) or none of it, then answers: on /stream with a
// streamed body, on /empty with none, otherwise with a small body of known size.
class FuzzHandler final : public stavora::http::RequestHandler {
 public:
  bool reads_body = true;

  Task<stavora::http::Response> handle(const stavora::http::RequestHead& head,
                                            stavora::http::RequestBody& body) override;
};

Task<stavora::http::Response> FuzzHandler::handle(const stavora::http::RequestHead& head,
                                                       stavora::http::RequestBody& body) {
  std::size_t received = 0;
  while (reads_body && received < max_body_read) {
    const auto chunk = co_await body.read();
    if (chunk.kind != stavora::http::BodyChunk::Kind::data) break;
    received += chunk.bytes.size();
  }
  stavora::http::Response response;
  const std::string_view path = head.path();
  if (path.starts_with("/stream")) {
    response.body = std::make_unique<TwoPieces>();
  } else if (path.starts_with("/empty")) {
    response.status = 204;
  } else {
    response.headers.add("x-received", std::to_string(received));
    response.body = std::string("answer");
  }
  co_return response;
}

// The client: sends `input` in writes of `write_size`, then ends its sending side.
Task<void> send_input(ClientSocket& client, std::string input, std::size_t write_size,
                           bool pauses, bool& sent) {
  std::string_view rest = input;
  while (!rest.empty()) {
    const std::size_t n = rest.size() < write_size ? rest.size() : write_size;
    auto [ec, written] = co_await asio::async_write(client, asio::buffer(rest.data(), n),
                                                    stavora::common::as_result);
    if (ec) break;  // the connection has closed
    rest.remove_prefix(n);
    if (pauses) co_await asio::post(co_await asio::this_coro::executor, stavora::common::use_task);
  }
  boost::system::error_code ignored;
  client.shutdown(ClientSocket::shutdown_send, ignored);
  sent = true;
}

// The client: reads whatever the connection sends until it closes.
Task<void> read_output(ClientSocket& client, bool& done) {
  char buffer[16 * 1024];
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer),
                                                   stavora::common::as_result);
    if (ec) break;
  }
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io{1};
  static stavora::http::ConnectionRegistry registry;
  static stavora::http1::ScratchPool scratch_pool;
  static stavora::http::DeadlineTimers deadlines(io.get_executor());
  static FuzzHandler handler;
  if (size == 0) return 0;

  const std::size_t write_size = (data[0] & 0x3f) == 0 ? size : (data[0] & 0x3f);
  handler.reads_body = (data[0] & 0x40) == 0;
  const bool pauses = (data[0] & 0x80) != 0;

  int ends[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
  // The connection's socket is a TCP socket by type; a local stream socket behaves the same
  // for everything the connection does with it.
  stavora::http::ConnectionSocket server(io);
  server.assign(asio::ip::tcp::v4(), ends[0]);
  ClientSocket client(io, asio::local::stream_protocol(), ends[1]);

  io.restart();
  auto connection = std::make_shared<Connection>(registry.issue(), handler, scratch_pool, deadlines,
                                                 std::move(server),
                                                 stavora::http1::Clock::now());
  std::weak_ptr<Connection> alive = connection;
  Connection::start(std::move(connection));
  bool sent = false;
  bool done = false;
  asio::co_spawn(io,
                 send_input(client, std::string(reinterpret_cast<const char*>(data) + 1, size - 1),
                            write_size, pauses, sent),
                 asio::detached);
  asio::co_spawn(io, read_output(client, done), asio::detached);
  // The connection must close by itself once the client has sent everything.
  while (!sent || !done || !alive.expired()) io.run_one();
  return 0;
}
