// The HTTP/2 session against a real HTTP/2 client (libnghttp2, client side) over loopback
// TCP, with applications made for each case: streamed bodies under flow control, bodies
// that break off, request bodies larger than every window, and the session's own limits.
#include "http2/http2_session.h"
#include "http2/server_codec.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include "common/task.h"
#include "h2_client.h"
#include "raw_frame.h"
#include "http/connection_socket.h"
#include "http/limits.h"

namespace stavora::http2 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::Task;
using testing_client::H2Client;
using tcp = asio::ip::tcp;

// A body that yields the given chunks, each after a turn of the event loop, then ends, or
// breaks off when `fails`; it announces `length`, if given.
class ScriptedBody final : public http::BodyStream {
 public:
  ScriptedBody(std::vector<std::string> chunks, bool fails, std::optional<std::uint64_t> length)
      : chunks_(std::move(chunks)), fails_(fails), length_(length) {}

  Task<http::BodyChunk> next() override {
    co_await asio::post(co_await asio::this_coro::executor, common::use_task);
    if (next_ < chunks_.size()) co_return http::BodyChunk::data(chunks_[next_++]);
    co_return fails_ ? http::BodyChunk::error() : http::BodyChunk::end();
  }

  std::optional<std::uint64_t> announced_length() const noexcept override { return length_; }

 private:
  std::vector<std::string> chunks_;
  bool fails_;
  std::optional<std::uint64_t> length_;
  std::size_t next_ = 0;
};

// A body that yields one piece and then waits for an upstream that never sends more, until
// its consumer abandons it; `abandoned` counts the abandons.
class StallingBody final : public http::BodyStream {
 public:
  StallingBody(const common::Executor& executor, std::atomic<int>& abandoned)
      : stall_(executor, Clock::time_point::max()), abandoned_(abandoned) {}

  Task<http::BodyChunk> next() override {
    if (!sent_) {
      sent_ = true;
      co_return http::BodyChunk::data(piece_);
    }
    boost::system::error_code ignored;
    co_await stall_.async_wait(asio::redirect_error(common::use_task, ignored));
    co_return http::BodyChunk::error();
  }

  void abandon() noexcept override {
    ++abandoned_;
    stall_.cancel();
  }

 private:
  std::string piece_ = "x";
  bool sent_ = false;
  asio::steady_timer stall_;
  std::atomic<int>& abandoned_;
};

// True once `condition` holds, or false when it has not within `limit`.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A relayed response: the stream announces the length its content-length field gives.
http::Response streamed(unsigned status, std::vector<std::string> chunks, bool fails,
                        std::optional<std::uint64_t> content_length = std::nullopt) {
  http::Response response;
  response.status = status;
  if (content_length) response.headers.add("content-length", std::to_string(*content_length));
  response.body = std::make_unique<ScriptedBody>(std::move(chunks), fails, content_length);
  return response;
}

// The fixture is the sessions' request handler.
class Http2SessionTest : public testing::Test, public http::RequestHandler {
 protected:
  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    hold_.expires_at(Clock::time_point::max());
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    asio::post(io_, [this] {
      registry_.close_all();
      hold_.cancel();
      work_.reset();
      stop_once_all_closed();
    });
    thread_.join();
  }

  // The loop stops once every session is gone; the worker timer, which may stand at a
  // deadline that nothing waits for any more, is dropped with it.
  void stop_once_all_closed() {
    if (registry_.empty()) {
      io_.stop();
    } else {
      asio::post(io_, [this] { stop_once_all_closed(); });
    }
  }

  // A connected socket whose other end a new session serves. `small_buffers`: the session's
  // socket gets a small send buffer, so that a client that does not read fills it quickly.
  int connect_raw(bool small_buffers = false) {
    asio::post(io_, [this, small_buffers] {
      // Accepted onto the loop's own executor type, as the server's workers do.
      acceptor_.async_accept(io_.get_executor(), [this, small_buffers](
                                                     boost::system::error_code ec,
                                                     http::ConnectionSocket socket) {
        if (ec) return;
        if (small_buffers) socket.set_option(asio::socket_base::send_buffer_size(4096));
        Http2Session::start(std::make_shared<Http2Session>(
            registry_.issue(), *this, deadlines_,
            std::make_unique<StreamTransport<http::ConnectionSocket>>(std::move(socket)),
            Clock::now()));
      });
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (small_buffers) {
      const int size = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(acceptor_.local_endpoint().port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  std::unique_ptr<H2Client> connect(std::int32_t window = 65535) {
    return std::make_unique<H2Client>(connect_raw(), window);
  }

  void release_held() {
    asio::post(io_, [this] {
      released_ = true;
      hold_.cancel();
    });
  }

  // The applications, by path. Runs on the session's thread.
  Task<http::Response> handle(const http::RequestHead& head,
                                   http::RequestBody& body) override {
    requests_seen_.push_back(head.method + " " + head.target);
    const std::string_view path = head.path();
    if (path == "/chunks") {
      co_return streamed(200, {"", std::string(40'000, 'a'), "", std::string(5, 'b')}, false,
                         40005);
    }
    if (path == "/broken") co_return streamed(200, {"partial"}, true);
    if (path == "/no-content") co_return streamed(204, {"never"}, false, 5);
    if (path == "/hold") {
      const int running = ++holds_running_;
      if (running > most_holds_running_) most_holds_running_ = running;
      boost::system::error_code ignored;
      if (!released_) co_await hold_.async_wait(asio::redirect_error(common::use_task, ignored));
      --holds_running_;
      co_return http::Response::empty(200);
    }
    if (path == "/stall") {
      http::Response response;
      response.body = std::make_unique<StallingBody>(io_.get_executor(), abandoned_);
      co_return response;
    }
    if (path == "/huge-head") {
      // More than the engine will put in one header block (64 KiB).
      http::Response response = http::Response::empty(200);
      for (int i = 0; i < 7000; ++i) response.headers.add("x-field-" + std::to_string(i), "value");
      co_return response;
    }
    if (path == "/echo") {
      // Reads slowly, a turn of the loop per piece, so that the client outpaces it.
      std::string received;
      for (;;) {
        const auto chunk = co_await body.read();
        if (chunk.kind == http::BodyChunk::Kind::error) co_return http::Response::empty(400);
        if (chunk.kind == http::BodyChunk::Kind::end) break;
        received.append(chunk.bytes.data(), chunk.bytes.size());
        co_await asio::post(io_, common::use_task);
      }
      http::Response response;
      response.body = std::move(received);
      co_return response;
    }
    co_return http::Response::empty(404);  // the body, if any, is left unread
  }

  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  tcp::acceptor acceptor_{io_};
  asio::steady_timer hold_{io_};
  http::DeadlineTimers deadlines_{io_.get_executor()};
  http::ConnectionRegistry registry_;
  std::vector<std::string> requests_seen_;
  bool released_ = false;
  std::atomic<int> holds_running_{0};
  std::atomic<int> most_holds_running_{0};
  std::atomic<int> abandoned_{0};
  std::thread thread_;
};

TEST_F(Http2SessionTest, StreamsABodyInPiecesUnderTheClientsWindow) {
  // A stream window smaller than the body: the rest waits for the client's updates.
  auto client = connect(20'000);
  const auto id = client->request("GET", "/chunks?x=1");
  ASSERT_TRUE(client->run_until([&] { return client->finished(id); }));
  const auto& stream = client->stream(id);
  EXPECT_EQ(stream.error_code, NGHTTP2_NO_ERROR);
  EXPECT_EQ(stream.header(":status"), "200");
  EXPECT_EQ(stream.header("content-length"), "40005");
  EXPECT_FALSE(stream.header("date").empty());
  EXPECT_EQ(stream.body, std::string(40'000, 'a') + "bbbbb");
  ASSERT_FALSE(stream.data_frames.empty());
  for (std::size_t size : stream.data_frames) EXPECT_LE(size, 16'384u);
  // The end of the body is an empty DATA frame with END_STREAM.
  EXPECT_EQ(stream.data_frames.back(), 0u);
  EXPECT_TRUE(stream.data_end_stream);
}

TEST_F(Http2SessionTest, ABodyThatBreaksOffResetsOnlyItsStream) {
  auto client = connect();
  const auto broken = client->request("GET", "/broken");
  const auto whole = client->request("GET", "/chunks");
  ASSERT_TRUE(client->run_until([&] { return client->finished(broken) && client->finished(whole); }));
  EXPECT_EQ(client->stream(broken).error_code, NGHTTP2_CANCEL);
  EXPECT_EQ(client->stream(broken).body, "partial");
  EXPECT_FALSE(client->stream(broken).data_end_stream);
  EXPECT_EQ(client->stream(whole).error_code, NGHTTP2_NO_ERROR);
  EXPECT_EQ(client->stream(whole).body.size(), 40'005u);

  // The connection goes on serving.
  const auto after = client->request("GET", "/missing");
  ASSERT_TRUE(client->run_until([&] { return client->finished(after); }));
  EXPECT_EQ(client->stream(after).header(":status"), "404");
}

TEST_F(Http2SessionTest, NoBodyStatusEndsTheStreamWithItsHead) {
  auto client = connect();
  const auto id = client->request("GET", "/no-content");
  ASSERT_TRUE(client->run_until([&] { return client->finished(id); }));
  const auto& stream = client->stream(id);
  EXPECT_EQ(stream.header(":status"), "204");
  EXPECT_EQ(stream.header("content-length"), "5");
  EXPECT_TRUE(stream.headers_end_stream);
  EXPECT_TRUE(stream.data_frames.empty());
}

TEST_F(Http2SessionTest, RequestBodiesLargerThanEveryWindowArriveWhole) {
  auto client = connect();
  std::string big(300'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // The first body is never read by its application: once it has answered, the rest is
  // consumed, so the connection window is not left blocked for the second.
  const auto ignored = client->request("POST", "/ignored", {}, std::string(200'000, 'x'));
  const auto echoed = client->request("POST", "/echo", {{"content-length", "300000"}}, big);
  ASSERT_TRUE(client->run_until([&] { return client->finished(ignored) && client->finished(echoed); }));
  EXPECT_EQ(client->stream(ignored).header(":status"), "404");
  EXPECT_EQ(client->stream(echoed).header(":status"), "200");
  EXPECT_EQ(client->stream(echoed).body, big);
  EXPECT_EQ(requests_seen_, (std::vector<std::string>{"POST /ignored", "POST /echo"}));
}

TEST_F(Http2SessionTest, AnAnswerBeforeTheWholeRequestEndsTheStream) {
  auto client = connect();
  const auto id = client->request("POST", "/ignored", {}, "the start of a body", true);
  ASSERT_TRUE(client->run_until([&] { return client->finished(id); }));
  EXPECT_EQ(client->stream(id).header(":status"), "404");
  EXPECT_TRUE(client->stream(id).headers_end_stream);
  EXPECT_EQ(client->stream(id).error_code, NGHTTP2_NO_ERROR);  // RST_STREAM with NO_ERROR
}

TEST_F(Http2SessionTest, OversizedHeaderListIsAnswered431WithoutTheApplication) {
  auto client = connect();
  std::vector<std::pair<std::string, std::string>> fields;
  for (int i = 0; i < 7; ++i) fields.emplace_back("x-big-" + std::to_string(i), std::string(20'000, 'v'));
  const auto big = client->request("GET", "/big", fields);
  fields.pop_back();
  fields.pop_back();  // 100,000 bytes and some: accepted
  const auto fits = client->request("GET", "/fits", fields);
  ASSERT_TRUE(client->run_until([&] { return client->finished(big) && client->finished(fits); }));
  EXPECT_EQ(client->stream(big).header(":status"), "431");
  EXPECT_TRUE(client->stream(big).headers_end_stream);
  EXPECT_EQ(client->stream(fits).header(":status"), "404");
  EXPECT_EQ(requests_seen_, std::vector<std::string>{"GET /fits"});
}

TEST_F(Http2SessionTest, StreamsBeyondTheHandlersInProcessAreRefused) {
  auto client = connect();
  std::vector<std::int32_t> held;
  for (std::size_t i = 0; i < limits::http2_max_streams_in_process; ++i) {
    held.push_back(client->request("GET", "/hold"));
  }
  const auto refused = client->request("GET", "/hold");
  ASSERT_TRUE(client->run_until([&] { return client->finished(refused); }));
  EXPECT_EQ(client->stream(refused).error_code, NGHTTP2_REFUSED_STREAM);

  release_held();
  ASSERT_TRUE(client->run_until([&] {
    return std::all_of(held.begin(), held.end(), [&](auto id) { return client->finished(id); });
  }));
  for (auto id : held) EXPECT_EQ(client->stream(id).header(":status"), "200");
}

TEST_F(Http2SessionTest, OneConnectionRunsAtMostItsShareOfThePoolAndTheRestWaitInTurn) {
  constexpr int share = static_cast<int>(limits::http2_max_handlers_per_connection);
  auto greedy = connect();
  std::vector<std::int32_t> held;
  for (int i = 0; i < share + 15; ++i) held.push_back(greedy->request("GET", "/hold"));
  ASSERT_TRUE(greedy->run_until([&] { return most_holds_running_ >= share; }));

  // Another connection is served meanwhile.
  auto other = connect();
  const auto id = other->request("GET", "/missing");
  ASSERT_TRUE(other->run_until([&] { return other->finished(id); }));
  EXPECT_EQ(other->stream(id).header(":status"), "404");
  EXPECT_EQ(most_holds_running_, share);

  release_held();
  ASSERT_TRUE(greedy->run_until([&] {
    return std::all_of(held.begin(), held.end(), [&](auto h) { return greedy->finished(h); });
  }));
  for (auto h : held) EXPECT_EQ(greedy->stream(h).header(":status"), "200");
  EXPECT_EQ(most_holds_running_, share);
}

TEST_F(Http2SessionTest, AResponseHeadTooLargeToSendResetsItsStream) {
  auto client = connect();
  const auto huge = client->request("GET", "/huge-head");
  ASSERT_TRUE(client->run_until([&] { return client->finished(huge); }));
  EXPECT_EQ(client->stream(huge).error_code, NGHTTP2_INTERNAL_ERROR);
  EXPECT_TRUE(client->stream(huge).headers.empty());
  const auto after = client->request("GET", "/missing");
  ASSERT_TRUE(client->run_until([&] { return client->finished(after); }));
  EXPECT_EQ(client->stream(after).header(":status"), "404");
}

TEST_F(Http2SessionTest, AStalledBodyIsAbandonedWhenItsClientLeaves) {
  const std::map<std::string, std::function<void(H2Client&, std::int32_t)>> leaving = {
      {"stream reset",
       [](H2Client& client, std::int32_t id) {
         nghttp2_submit_rst_stream(client.session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
         client.run_until([] { return false; }, std::chrono::milliseconds(1));
       }},
      {"connection closed",
       [](H2Client& client, std::int32_t) { ::shutdown(client.fd(), SHUT_RDWR); }},
  };
  for (const auto& [name, leave] : leaving) {
    SCOPED_TRACE(name);
    abandoned_ = 0;
    auto client = connect();
    const auto id = client->request("GET", "/stall");
    ASSERT_TRUE(client->run_until([&] { return client->stream(id).body == "x"; }));
    leave(*client, id);
    EXPECT_TRUE(eventually([&] { return abandoned_ == 1; }));
  }
}

constexpr std::string_view client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The error code of the first GOAWAY frame the server sends, or -1 when the connection
// ends (or 10 s pass) without one.
long read_goaway(int fd) {
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string input;
  char buffer[16384];
  for (;;) {
    while (input.size() >= 9) {
      const std::size_t length = (std::size_t{static_cast<unsigned char>(input[0])} << 16) |
                                 (std::size_t{static_cast<unsigned char>(input[1])} << 8) |
                                 static_cast<unsigned char>(input[2]);
      if (input.size() < 9 + length) break;
      if (input[3] == 7 && length >= 8) {
        long code = 0;
        for (int i = 0; i < 4; ++i) code = (code << 8) | static_cast<unsigned char>(input[13 + i]);
        return code;
      }
      input.erase(0, 9 + length);
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return -1;
    input.append(buffer, static_cast<std::size_t>(n));
  }
}

// A raw HTTP/2 conversation: frames go out as given; what comes back is read frame by frame.
class RawConnection {
 public:
  explicit RawConnection(int fd) : fd_(fd) {
    const timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawConnection() { ::close(fd_); }

  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
  };

  // The next frame, or nothing when the connection ends or 10 s pass.
  std::optional<Frame> next() {
    while (input_.size() < 9 || input_.size() < 9 + length()) {
      char buffer[16384];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      input_.append(buffer, static_cast<std::size_t>(n));
    }
    Frame frame{static_cast<std::uint8_t>(input_[3]), static_cast<std::uint8_t>(input_[4]),
                number(5) & 0x7fffffff, input_.substr(9, length())};
    input_.erase(0, 9 + length());
    return frame;
  }

  // How the server answers what was sent, judged by the first telling frame: "GOAWAY <code>",
  // "RST_STREAM <stream> <code>", or "ignored" when the PING sent after it is answered first.
  std::string answer() {
    while (auto frame = next()) {
      if (frame->type == 7) return "GOAWAY " + std::to_string(code_in(frame->payload, 4));
      if (frame->type == 3) {
        return "RST_STREAM " + std::to_string(frame->stream) + " " +
               std::to_string(code_in(frame->payload, 0));
      }
      if (frame->type == 6 && (frame->flags & 1) != 0 && frame->payload == "answered") {
        return "ignored";
      }
    }
    return "no answer";
  }

 private:
  std::size_t length() const { return number(0) >> 8; }
  std::uint32_t number(std::size_t at) const { return code_in(input_, at); }
  static std::uint32_t code_in(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + 4 && i < bytes.size(); ++i) {
      value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    }
    return value;
  }

  int fd_;
  std::string input_;
};

TEST_F(Http2SessionTest, FramesOnClosedStreamsAreAnsweredAsTheStreamStatesRequire) {
  // HPACK: GET, https, :path, :authority "x".
  const std::string get_missing = std::string("\x82\x87\x04\x08/missing\x41\x01x");
  const std::string get_hold = std::string("\x82\x87\x04\x05/hold\x41\x01x");
  const std::string cancel("\0\0\0\x08", 4);
  const std::string data = frame(0, 0, 1, "x");
  const std::string probe = frame(6, 0, 0, "answered");  // PING
  const std::string stream_closed = "GOAWAY " + std::to_string(NGHTTP2_STREAM_CLOSED);
  struct Case {
    const char* name;
    std::string opening;  // sent first; the answer to it is awaited when `await_answer`
    bool await_answer;
    std::string offending;
    std::string expected;
  };
  const Case cases[] = {
      {"DATA after the client reset the stream",
       frame(1, 0x4, 1, get_hold) + frame(3, 0, 1, cancel), false, data, stream_closed},
      {"HEADERS after the client reset the stream",
       frame(1, 0x4, 1, get_hold) + frame(3, 0, 1, cancel), false, frame(1, 0x5, 1, get_missing),
       stream_closed},
      {"DATA on a stream closed normally", frame(1, 0x5, 1, get_missing), true, data,
       stream_closed},
      {"HEADERS on a stream closed normally", frame(1, 0x5, 1, get_missing), true,
       frame(1, 0x5, 1, get_missing), stream_closed},
      {"HEADERS opening a stream below one already opened", frame(1, 0x5, 5, get_missing), false,
       frame(1, 0x5, 3, get_missing), "GOAWAY " + std::to_string(NGHTTP2_PROTOCOL_ERROR)},
      // The server answered before the body came, and reset the stream: DATA the client had
      // already sent is ignored.
      {"DATA after the server reset the stream", frame(1, 0x4, 1, get_missing), true, data,
       "ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(connect_raw());
    connection.send(std::string(client_preface) + frame(4, 0, 0, "") + c.opening);
    if (c.await_answer) {
      // The response, and after it the reset of a stream whose body the client had left open.
      const bool body_left_open = (static_cast<unsigned char>(c.opening[4]) & 0x1) == 0;
      bool answered = false;
      while (auto frame = connection.next()) {
        if (frame->type == 1 && frame->stream == 1) answered = true;
        if (answered && (!body_left_open || frame->type == 3)) break;
      }
      ASSERT_TRUE(answered);
    }
    connection.send(c.offending + probe);
    EXPECT_EQ(connection.answer(), c.expected);
  }
}

// HPACK integer with a 7-bit prefix under `first` (the pattern bits of the first byte).
std::string hpack_length(std::uint8_t first, std::size_t value) {
  std::string out;
  if (value < 127) return out += static_cast<char>(first | value), out;
  out += static_cast<char>(first | 127);
  value -= 127;
  while (value >= 128) {
    out += static_cast<char>(0x80 | (value & 0x7f));
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}

TEST_F(Http2SessionTest, HeadsOneConnectionHoldsAreBoundedWhateverHpackRepeats) {
  // Each stream's head repeats one 4,000-byte table entry at a byte a time, to just under
  // the head limit: 100 such streams would hold 12 MB decoded from 10 KB sent. The streams
  // beyond the connection's share of decoded header bytes are refused.
  const std::string value(4000, 'v');
  const std::string entry = "\x40" + hpack_length(0, 5) + "x-big" + hpack_length(0, value.size()) + value;
  // :authority x as a literal not indexed, so that the entry keeps index 62.
  const std::string start = std::string("\x82\x87\x04\x05/hold\x01\x01x");
  const std::size_t repeats = limits::max_head_bytes / (value.size() + 5 + 32) - 1;
  RawConnection connection(connect_raw());
  std::string sent = std::string(client_preface) + frame(4, 0, 0, "");
  for (std::uint32_t i = 0; i < 100; ++i) {
    std::string block = start;
    // The entry is added by the first stream and is index 62 from then on.
    block += i == 0 ? entry : std::string("\xbe");
    block += std::string(repeats - 1, '\xbe');
    sent += frame(1, 0x5, 2 * i + 1, block);
  }
  connection.send(sent);
  // :method GET, :scheme https, :path /hold, :authority x, as RFC 9113 counts them.
  const std::size_t pseudo_fields = (7 + 3 + 32) + (7 + 5 + 32) + (5 + 5 + 32) + (10 + 1 + 32);
  const std::size_t per_stream = pseudo_fields + repeats * (value.size() + 5 + 32);
  ASSERT_LT(per_stream, limits::max_head_bytes);
  const std::size_t held = limits::http2_max_header_bytes_per_connection / per_stream;
  std::size_t refused = 0;
  std::size_t other_resets = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (refused + other_resets < 100 - held && std::chrono::steady_clock::now() < until) {
    const auto got = connection.next();
    if (!got) break;
    if (got->type == 3) {
      const auto code = static_cast<unsigned char>(got->payload[3]);
      (code == NGHTTP2_REFUSED_STREAM ? refused : other_resets) += 1;
    }
    if (got->type == 6 && (got->flags & 1) == 0) connection.send(frame(6, 1, 0, got->payload));
  }
  EXPECT_EQ(refused, 100 - held) << "streams refused for holding too many decoded header bytes";
  EXPECT_EQ(other_resets, 0u);
  release_held();
}

TEST_F(Http2SessionTest, AStreamWaitingForAHandlerStillHasItsWholeBodyDeadline) {
  // The connection's handlers all hold; a POST beyond them waits its turn and sends no body.
  // Its whole-body deadline runs from its HEADERS, not from a turn that never comes.
  RawConnection connection(connect_raw());
  std::string sent = std::string(client_preface) + frame(4, 0, 0, "");
  const std::string get_hold("\x82\x87\x04\x05/hold\x41\x01x");
  const std::string post_hold("\x83\x87\x04\x05/hold\x41\x01x");
  std::uint32_t stream = 1;
  for (std::size_t i = 0; i < limits::http2_max_handlers_per_connection; ++i, stream += 2) {
    sent += frame(1, 0x5, stream, get_hold);
  }
  const std::uint32_t waiting = stream;
  sent += frame(1, 0x4, waiting, post_hold);  // END_HEADERS only: a body is to follow
  connection.send(sent);
  const auto opened = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> reset_after;
  while (!reset_after && std::chrono::steady_clock::now() - opened < limits::client_body_timeout + 10s) {
    const auto got = connection.next();
    if (!got) break;
    // The client answers PINGs, as a live client does.
    if (got->type == 6 && (got->flags & 1) == 0) connection.send(frame(6, 1, 0, got->payload));
    if (got->type == 3 && got->stream == waiting) {
      reset_after = std::chrono::steady_clock::now() - opened;
    }
  }
  ASSERT_TRUE(reset_after) << "the waiting stream was never reset";
  EXPECT_GE(*reset_after, limits::client_body_timeout - 1s);
  EXPECT_LE(*reset_after, limits::client_body_timeout + 6s);
  release_held();
}

TEST_F(Http2SessionTest, RapidResetsEndTheConnection) {
  const int fd = connect_raw();
  // Each stream is opened and at once reset, in one write: the server sees the reset
  // while the request is still open.
  std::string sent(client_preface);
  sent += frame(4, 0, 0, "");  // SETTINGS
  const std::string get_root("\x82\x87\x84\x41\x01x", 6);  // GET https / :authority x
  const std::string cancel("\0\0\0\x08", 4);
  // Three bursts' worth, so that the limit is crossed however slowly the server reads
  // (the allowance refills while it works through them).
  for (std::uint32_t i = 0; i <= 3 * limits::http2_reset_burst; ++i) {
    const std::uint32_t stream = 2 * i + 1;
    sent += frame(1, 0x5, stream, get_root);  // HEADERS, END_STREAM | END_HEADERS
    sent += frame(3, 0, stream, cancel);      // RST_STREAM
  }
  ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
  // Our engine says what the client did; libnghttp2 only that it failed.
  EXPECT_EQ(read_goaway(fd), configured_codec_kind() == CodecKind::own
                                 ? NGHTTP2_ENHANCE_YOUR_CALM
                                 : NGHTTP2_INTERNAL_ERROR);
  ::close(fd);
}

TEST_F(Http2SessionTest, APingFloodFromAClientThatDoesNotReadEndsTheConnection) {
  const int fd = connect_raw(true);
  const timeval send_limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  std::string start(client_preface);
  start += frame(4, 0, 0, "");  // SETTINGS
  std::string pings;
  for (int i = 0; i < 4096; ++i) pings += frame(6, 0, 0, "12345678");
  // The client never reads the acknowledgements. The session must end the connection
  // rather than keep reading and queueing answers, or stop reading for good.
  int error = 0;
  if (::send(fd, start.data(), start.size(), MSG_NOSIGNAL) < 0) error = errno;
  for (int round = 0; round < 100 && error == 0; ++round) {
    if (::send(fd, pings.data(), pings.size(), MSG_NOSIGNAL) < 0) error = errno;
  }
  ::close(fd);
  EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << std::strerror(error);
}

}  // namespace
}  // namespace stavora::http2
