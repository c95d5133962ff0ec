// One HTTP/1.x connection over a loopback socket, with a request handler made for each case
// in place of the application: what the handler is given, how a streamed answer goes on
// the wire (and how it ends when its body breaks off), and what becomes of a body the
// handler leaves unread. The client side is a raw socket that sends bytes as given and reads
// what comes back until the connection ends.
#include "http1/http1_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include "common/loopback_client.h"
#include "common/task.h"
#include "http/connection_socket.h"

namespace stavora::http1 {
namespace {

namespace asio = boost::asio;
using common::Task;
using tcp = asio::ip::tcp;
using testing_client::connect_to_loopback;
using testing_client::send_all;

// A body that yields the given pieces, each after a turn of the event loop, then ends, or
// breaks off when `fails`. With `flag_last`, the final piece comes marked as the last.
struct Script {
  std::vector<std::string> pieces;
  bool fails = false;
  bool flag_last = false;
  std::optional<std::uint64_t> announced;
};

class ScriptedBody final : public http::BodyStream {
 public:
  explicit ScriptedBody(Script script) : script_(std::move(script)) {}

  Task<http::BodyChunk> next() override {
    co_await asio::post(co_await asio::this_coro::executor, common::use_task);
    if (next_ < script_.pieces.size()) {
      const std::string& piece = script_.pieces[next_++];
      const bool last = script_.flag_last && next_ == script_.pieces.size();
      co_return http::BodyChunk::data(piece, last);
    }
    co_return script_.fails ? http::BodyChunk::error() : http::BodyChunk::end();
  }

  std::optional<std::uint64_t> announced_length() const noexcept override {
    return script_.announced;
  }

 private:
  Script script_;
  std::size_t next_ = 0;
};

// `text` with each date field's value written as "D".
std::string with_dates_masked(std::string_view text) {
  std::string masked;
  std::size_t at = 0;
  for (std::size_t found; (found = text.find("date: ", at)) != std::string_view::npos;) {
    masked.append(text.substr(at, found - at)).append("date: D");
    at = text.find('\r', found);
    if (at == std::string_view::npos) at = text.size();
  }
  masked.append(text.substr(at));
  return masked;
}

// Everything the server sends until it ends the connection (or 10 s pass without a byte),
// with each date field's value written as "D".
std::string read_to_end(int fd) {
  std::string received;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<std::size_t>(n));
  return with_dates_masked(received);
}

// The fixture is the connections' request handler, its answers going by path, and, when a
// test sets it so, their observer.
class Http1ConnectionTest : public testing::Test,
                            public http::RequestHandler,
                            public http::RequestObserver {
 protected:
  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    asio::post(io_, [this] {
      registry_.close_all();
      stop_once_all_closed();
    });
    thread_.join();
    for (const int fd : clients_) ::close(fd);
  }

  // The loop stops once every connection is gone; the worker timer, which may stand at a
  // deadline that nothing waits for any more, is dropped with it.
  void stop_once_all_closed() {
    if (registry_.empty()) {
      io_.stop();
    } else {
      asio::post(io_, [this] { stop_once_all_closed(); });
    }
  }

  // The one place a connection is made: it serves `socket` with this fixture as handler.
  void serve(http::ConnectionSocket socket) {
    using Connection = Http1Connection<http::ConnectionSocket>;
    boost::system::error_code ec;
    const http::ConnectionInfo info{socket.remote_endpoint(ec), {}};
    Connection::start(std::make_shared<Connection>(registry_.issue(), *this, scratch_pool_,
                                                   deadlines_, std::move(socket), Clock::now(),
                                                   info));
  }

  // A client socket whose other end a new connection serves.
  int connect_client() {
    asio::post(io_, [this] {
      acceptor_.async_accept(io_.get_executor(),
                             [this](boost::system::error_code ec, http::ConnectionSocket socket) {
                               if (!ec) serve(std::move(socket));
                             });
    });
    const int fd = connect_to_loopback(acceptor_.local_endpoint().port());
    EXPECT_GE(fd, 0);
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    clients_.push_back(fd);
    return fd;
  }

  // Sends `request` on a new connection and reads everything the server sends back.
  std::string exchange(std::string_view request) {
    const int fd = connect_client();
    send_all(fd, request);
    return read_to_end(fd);
  }

  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Runs on the connection's thread. "/echo" reads the body whole and answers with what it
  // was given; "/stream" answers with the body `script_` describes; anything else leaves
  // the body unread and answers 404.
  Task<http::Response> handle(const http::RequestHead& head,
                                   http::RequestBody& body) override {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(head.method + " " + head.target);
    }
    if (head.path() == "/stream") {
      http::Response response;
      response.headers.add("content-length", "999");  // relayed framing, never written
      response.headers.add("x-from", "script");
      response.body = std::make_unique<ScriptedBody>(script_);
      co_return response;
    }
    if (head.path() != "/echo") co_return http::Response::empty(404);
    const auto announced = body.announced_length();
    std::string received;
    for (;;) {
      const http::BodyChunk chunk = co_await body.read();
      if (chunk.kind == http::BodyChunk::Kind::error) co_return http::Response::empty(400);
      if (chunk.kind == http::BodyChunk::Kind::end) break;
      received.append(chunk.bytes.data(), chunk.bytes.size());
    }
    const std::string* tag = head.headers.find("x-tag");
    http::Response response;
    response.body = head.method + " " + head.target + " x-tag=" + (tag ? *tag : "-") +
                    " length=" + (announced ? std::to_string(*announced) : "-") +
                    " body=" + received;
    co_return response;
  }

  void request_finished(const http::RequestRecord& record) noexcept override {
    std::lock_guard lock(mutex_);
    reported_.push_back(std::string(record.method) + " " + std::string(record.target) + " " +
                        std::to_string(record.status) + " in=" +
                        std::to_string(record.body_bytes_received) +
                        (record.complete ? "" : " incomplete"));
    bytes_reported_ += record.bytes_sent;
    if (record.client == nullptr || !record.client->address().is_loopback()) ++unknown_clients_;
  }
  void connection_opened(http::Protocol protocol) noexcept override {
    EXPECT_EQ(protocol, http::Protocol::http1);
    ++open_connections_;
  }
  void connection_closed(http::Protocol) noexcept override { --open_connections_; }

  // Declared first: connections give their scratch back when the last of them goes, which
  // may be with the event loop.
  ScratchPool scratch_pool_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  tcp::acceptor acceptor_{io_};
  http::DeadlineTimers deadlines_{io_.get_executor()};
  http::ConnectionRegistry registry_;
  Script script_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
  std::vector<std::string> reported_;
  std::uint64_t bytes_reported_ = 0;
  int unknown_clients_ = 0;
  std::atomic<int> open_connections_ = 0;
  std::vector<int> clients_;
  std::thread thread_;
};

std::string fixed_answer(std::string_view body, std::string_view extra_fields = "connection: close\r\n") {
  return "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\ndate: D\r\n" + std::string(extra_fields) + "\r\n" + std::string(body);
}

TEST_F(Http1ConnectionTest, TheHandlerSeesTheHeadAndReadsTheBodyWhateverItsFraming) {
  const struct {
    const char* name;
    std::string request;
    std::string answer_body;
  } cases[] = {
      {"content-length",
       "POST /echo?q=1 HTTP/1.1\r\nX-Tag: a\r\ncontent-length: 5\r\nconnection: close\r\n\r\nhello",
       "POST /echo?q=1 x-tag=a length=5 body=hello"},
      {"chunked",
       "PUT /echo HTTP/1.1\r\ntransfer-encoding: chunked\r\nconnection: close\r\n\r\n"
       "2\r\nhe\r\n3;ext=1\r\nllo\r\n0\r\nx-trailer: t\r\n\r\n",
       "PUT /echo x-tag=- length=- body=hello"},
      {"no body", "GET /echo HTTP/1.1\r\nx-tag: b\r\nconnection: close\r\n\r\n",
       "GET /echo x-tag=b length=- body="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(c.request), fixed_answer(c.answer_body));
  }
}

TEST_F(Http1ConnectionTest, AClientWaitingToContinueIsToldSoOnlyWhenTheHandlerReads) {
  // The client sends the head alone and the body only once told to continue: the handler's
  // first read asks for it.
  const int fd = connect_client();
  send_all(fd, "POST /echo HTTP/1.1\r\ncontent-length: 7\r\nexpect: 100-continue\r\n"
               "connection: close\r\n\r\n");
  std::string interim(25, '\0');
  ASSERT_EQ(::recv(fd, interim.data(), interim.size(), MSG_WAITALL), 25);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  send_all(fd, "par");
  send_all(fd, "tial");
  EXPECT_EQ(read_to_end(fd), fixed_answer("POST /echo x-tag=- length=7 body=partial"));

  // A handler that answers without reading: the client is never asked for its body, and
  // the connection ends after the answer, since what follows on it cannot be told apart.
  EXPECT_EQ(exchange("POST /unread HTTP/1.1\r\ncontent-length: 7\r\nexpect: 100-continue\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\ndate: D\r\nconnection: close\r\n\r\n");
}

TEST_F(Http1ConnectionTest, AStreamedBodyIsWrittenChunkedOnHttp11AndToTheCloseOnHttp10) {
  const std::string head11 =
      "HTTP/1.1 200 OK\r\nx-from: script\r\ntransfer-encoding: chunked\r\ndate: D\r\n"
      "connection: close\r\n\r\n";
  const std::string request11 = "GET /stream HTTP/1.1\r\nconnection: close\r\n\r\n";
  const struct {
    const char* name;
    Script script;
    std::string request;
    std::string answer;
  } cases[] = {
      {"pieces, an empty one skipped", {{"abc", "", "defg"}, false, false, std::nullopt}, request11,
       head11 + "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"},
      {"a stream that announces its length is chunked all the same",
       {{"abc", "defg"}, false, false, 7}, request11, head11 + "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"},
      {"the last piece ends the body at once", {{"abc", "defg"}, false, true, std::nullopt}, request11,
       head11 + "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"},
      {"HTTP/1.0: the end of the connection ends the body", {{"abc", "defg"}, false, false, 7},
       "GET /stream HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\nx-from: script\r\ndate: D\r\n\r\nabcdefg"},
      // The connection would stay open, but a body that breaks off ends it without the last
      // chunk, so the client cannot take the body for complete.
      {"a body that breaks off", {{"partial"}, true, false, std::nullopt}, "GET /stream HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nx-from: script\r\ntransfer-encoding: chunked\r\ndate: D\r\n\r\n"
       "7\r\npartial\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::post(io_, [this, script = c.script] { script_ = script; });
    EXPECT_EQ(exchange(c.request), c.answer);
  }
}

TEST_F(Http1ConnectionTest, ABodyLeftUnreadIsPassedOverAndTheNextPipelinedRequestAnswered) {
  const std::string next = "GET /echo HTTP/1.1\r\nconnection: close\r\n\r\n";
  const std::string not_found = "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\ndate: D\r\n\r\n";
  const struct {
    const char* name;
    std::string first;
  } cases[] = {
      {"content-length", "POST /unread HTTP/1.1\r\ncontent-length: 10\r\n\r\n0123456789"},
      {"chunked", "POST /unread HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n"
                  "4\r\nGET \r\n6\r\n/echo \r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = seen().size();
    EXPECT_EQ(exchange(c.first + next), not_found + fixed_answer("GET /echo x-tag=- length=- body="));
    const std::vector<std::string> all = seen();
    const std::vector<std::string> handled(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(handled, (std::vector<std::string>{"POST /unread", "GET /echo"}));
  }
}

TEST_F(Http1ConnectionTest, AnObserverHearsOfEachRequestWithItsStatusAndBytes) {
  registry_.set_observer(this);
  const int fd = connect_client();
  send_all(fd,
           "POST /echo HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello"
           "GET /missing HTTP/1.1\r\n\r\n"
           "GET /bad header\r\n\r\n");
  std::size_t received = 0;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received += static_cast<std::size_t>(n);
  // The connection tells of its end once it is gone, just after the client sees the close.
  for (int i = 0; i < 1000 && open_connections_ != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(reported_, (std::vector<std::string>{"POST /echo 200 in=5", "GET /missing 404 in=0",
                                                   "  400 in=0"}));
    EXPECT_EQ(bytes_reported_, received);
    EXPECT_EQ(unknown_clients_, 0);
  }
  EXPECT_EQ(open_connections_, 0);
}

}  // namespace
}  // namespace stavora::http1
