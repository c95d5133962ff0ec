// The upstream body against a scripted upstream on a loopback socket: when its connection
// and slot go back, how framing that never ends is cut off, and how a body that stalls or is
// abandoned ends.
#include "client/upstream_body.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include "common/loopback_client.h"
#include "common/task.h"

namespace stavora::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using testing_client::send_all;

// Waits until the proxy side closes the connection.
void wait_for_close(int fd) {
  // What arrives is thrown away. recv returns 0 when the peer closes and a negative value on a
  // reset, and both end the loop. A script that waits here keeps its own end open, so the body
  // under test cannot end merely because the upstream went away.
  char buffer[4096];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

// Sends `head`, then `filler` over and over while the peer still reads (64 MiB at most).
std::function<void(int)> endless(std::string head, std::string filler) {
  // The lambda holds copies of both strings, since it runs on the upstream's thread after this
  // function has returned.
  return [head, filler](int fd) {
    send_all(fd, head);
    std::string block;
    while (block.size() < 65536) block += filler;
    // The fillers used here are 1 or 8 bytes long, so a block is exactly 65536 bytes and the loop
    // makes at most 1024 sends. The cap lets the thread finish even if the reader never gives up.
    for (std::size_t sent = 0; sent < 64u * 1024 * 1024; sent += block.size()) {
      // Without MSG_NOSIGNAL, a send on a connection the peer has closed would raise SIGPIPE and
      // kill the test process. Here it just returns an error, which is the expected way out.
      if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) <= 0) return;
    }
    wait_for_close(fd);
  };
}

// For head reads in tests that are not about the deadline.
constexpr http::Clock::time_point no_deadline = http::Clock::time_point::max();

// What pull_all gathered and the kind of chunk that stopped it. The initial `data` means that no
// end has been seen.
struct Pulled {
  std::string bytes;
  http::BodyChunk::Kind end = http::BodyChunk::Kind::data;
};

// The test thread drives the io_context, and only inside run(), while the scripted upstream uses
// blocking calls on a thread of its own. There is one such thread at a time, so a test that
// connects repeatedly has to call end_case() in between.
class UpstreamBodyTest : public testing::Test {
 protected:
  void SetUp() override {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel completes connections into this backlog, so the blocking connect in connect()
    // does not depend on the upstream thread having reached accept().
    ASSERT_EQ(::listen(listener_, 4), 0);
    // The address was bound with port 0, which makes the kernel choose a free port; getsockname
    // then tells which one.
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }

  void TearDown() override {
    // The upstream thread uses the listener, so it is joined before the listener is closed.
    end_case();
    ::close(listener_);
  }

  // Closes every connection, so the upstream's turn ends, and waits for it.
  void end_case() {
    // A connection is either still held by the body or already back in the pool, so both places
    // are emptied. The scripts wait for the close, and one connection left open would make the
    // join below hang.
    body_.reset();
    while (pool_.take_idle("up", false)) {
    }
    // TearDown calls this again after tests that ended their last case themselves; by then the
    // thread is no longer joinable.
    if (upstream_.joinable()) upstream_.join();
  }

  // Runs a task on the loop until it has finished (or throws after 5 s without progress).
  template <class T>
  T run(common::Task<T> task) {
    std::optional<T> result;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
      // Thrown out of a handler, the exception passes through run_one_for and reaches the caller
      // of run().
      if (e) std::rethrow_exception(e);
      result.emplace(std::move(value));
    });
    // An io_context that has run out of work stays stopped, and later runs would return at once
    // without this.
    io_.restart();
    // Handlers run one by one so that the loop stops as soon as the result is there; timers and
    // other work still pending stay queued for the next run(). A return of 0 means that 5 s passed
    // without a handler or that no work is left.
    while (!result && io_.run_one_for(5s) > 0) {
    }
    if (!result) throw std::runtime_error("the task did not finish");
    return std::move(*result);
  }

  // A body on a new connection to an upstream that runs `script` on its end; `bodiless`:
  // the answer is to a HEAD request.
  UpstreamBody& connect(std::function<void(int)> script, bool bodiless = false) {
    // Assigning to a std::thread that is still joinable terminates the process, which is why
    // end_case() must have joined the previous one.
    upstream_ = std::thread([this, script] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      script(fd);
      ::close(fd);
    });
    common::TcpSocket socket(io_.get_executor());
    socket.connect({asio::ip::address_v4::loopback(), port_});
    auto slot = run(pool_.acquire_slot({}));
    // The body takes over both the slot and the connection. "up" is the key under which end_case()
    // later looks for the connection in the pool.
    body_ = std::make_unique<UpstreamBody>(
        pool_, std::move(*slot), std::make_unique<UpstreamConnection>(std::move(socket), "up"), bodiless);
    return *body_;
  }

  // The same, with its head read.
  UpstreamBody& open(std::function<void(int)> script, bool bodiless = false) {
    UpstreamBody& body = connect(std::move(script), bodiless);
    const auto head = run(body.read_head({}, no_deadline));
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(head.has_value());
    return body;
  }

  // The coroutine keeps a reference to the body, which must therefore outlive the run. An end and
  // an error both stop it; the caller tells them apart by `end`.
  static common::Task<Pulled> pull_all(UpstreamBody& body) {
    Pulled pulled;
    for (;;) {
      const http::BodyChunk chunk = co_await body.next();
      if (chunk.kind != http::BodyChunk::Kind::data) {
        pulled.end = chunk.kind;
        co_return pulled;
      }
      pulled.bytes.append(chunk.bytes.data(), chunk.bytes.size());
    }
  }

  // Members are destroyed in reverse order, so the body goes before the pool, and the pool before
  // the timers and the loop they use.
  asio::io_context io_;
  http::DeadlineTimers deadlines_{io_.get_executor()};
  // 300 ms is how long a body may send nothing. The stall test expects to wait at least that long,
  // and the abandon test has to finish in less.
  ConnectionPool pool_{io_.get_executor(), deadlines_, 300ms};
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread upstream_;
  std::unique_ptr<UpstreamBody> body_;
};

TEST_F(UpstreamBodyTest, ChunkLinesAndTrailersThatNeverEndBreakTheBody) {
  const std::string chunked = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string head;
    std::string filler;
  } cases[] = {
      {"extension", chunked + "1;a=", "a"},
      {"extension of the last chunk", chunked + "3\r\nabc\r\n0;a=", "a"},
      {"trailer field", chunked + "3\r\nabc\r\n0\r\nx-t: ", "t"},
      {"trailer section", chunked + "3\r\nabc\r\n0\r\n", "x-t: t\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpstreamBody& body = open(endless(c.head, c.filler));
    const Pulled pulled = run(pull_all(body));
    EXPECT_EQ(pulled.end, http::BodyChunk::Kind::error);
    // The "abc" of a complete first chunk may be handed out before the endless part breaks the
    // body.
    EXPECT_LE(pulled.bytes.size(), 3u);
    EXPECT_FALSE(body.holds_connection());
    EXPECT_EQ(pool_.in_use(), 0u);
    // A connection that broke in the middle of its framing must not be reused, so it does not go
    // back as idle.
    EXPECT_EQ(pool_.idle_count(), 0u);
    end_case();
  }
}

TEST_F(UpstreamBodyTest, HeadThatNeverEndsIsRefused) {
  const struct {
    const char* name;
    std::string head;
    std::string filler;
  } cases[] = {
      {"reason phrase", "HTTP/1.1 200 O", "K"},
      {"field value", "HTTP/1.1 200 OK\r\nx-a: ", "a"},
      {"fields", "HTTP/1.1 200 OK\r\n", "x-a: a\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // connect() and not open(), since open() expects a head to arrive.
    UpstreamBody& body = connect(endless(c.head, c.filler));
    const auto head = run(body.read_head({}, no_deadline));
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(display_text(head.error()), "message head is too large");
    end_case();
  }
}

TEST_F(UpstreamBodyTest, HeadReadEndsAtItsDeadlineAlthoughHeadsKeepArriving) {
  // Interim answers in hand all along: no read waits when the time-out comes.
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  UpstreamBody& body = connect([interim](int fd) {
    send_all(fd, interim + interim + "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
    wait_for_close(fd);
  });
  std::this_thread::sleep_for(50ms);  // the whole answer waits in the socket
  // The deadline has already passed when the read begins. With two interim answers and the final
  // one at hand, a reader that checked the time only while waiting would return the 200.
  const auto head = run(body.read_head({}, http::Clock::now()));
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind, ParseError::Kind::timeout);
}

TEST_F(UpstreamBodyTest, ChunkLinesAndTrailersWithinTheBoundsAreRead) {
  // Each chunk line carries an extension of 3006 bytes, and the 400 trailer fields add up to 43890
  // bytes. Limits set below these sizes would make this test fail.
  const std::string extension = ";name=" + std::string(3000, 'v');
  std::string trailers;
  for (int i = 0; i < 400; ++i) trailers += "x-t" + std::to_string(i) + ": " + std::string(100, 't') + "\r\n";
  const std::string answer = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3" + extension +
                             "\r\nabc\r\n0" + extension + "\r\n" + trailers + "\r\n";
  UpstreamBody& body = open([answer](int fd) {
    send_all(fd, answer);
    wait_for_close(fd);
  });
  const Pulled pulled = run(pull_all(body));
  EXPECT_EQ(pulled.end, http::BodyChunk::Kind::end);
  EXPECT_EQ(pulled.bytes, "abc");
  // The connection is idle again only if the trailers were read to their end. Their fields are
  // dropped and not added to the answer's headers.
  EXPECT_EQ(pool_.idle_count(), 1u);
  EXPECT_TRUE(body.take_headers().find("x-t0") == nullptr);
}

TEST_F(UpstreamBodyTest, BodyInHandWithTheHeadGivesTheConnectionBackAtOnce) {
  const struct {
    const char* answer;
    const char* body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", "hello"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n", "hello"},
      {"HTTP/1.1 204 No Content\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::string answer = c.answer;
    UpstreamBody& body = open([answer](int fd) {
      send_all(fd, answer);
      wait_for_close(fd);
    });
    // Nothing has been pulled yet, and the connection is already idle in the pool.
    EXPECT_FALSE(body.holds_connection());
    EXPECT_EQ(pool_.in_use(), 0u);
    EXPECT_EQ(pool_.idle_count(), 1u);
    // This holds for the 204 as well, where the only piece to come is the end.
    EXPECT_TRUE(body.piece_ready());
    const Pulled pulled = run(pull_all(body));
    EXPECT_EQ(pulled.end, http::BodyChunk::Kind::end);
    EXPECT_EQ(pulled.bytes, c.body);
    // The connection lies in the pool here, so it is end_case() emptying the pool that lets the
    // script finish.
    end_case();
  }
}

TEST_F(UpstreamBodyTest, TheAnnouncedLengthIsTheUpstreamsContentLength) {
  const struct {
    const char* answer;
    bool bodiless;
    // No length and a length of 0 are different answers: "Content-Length: 0" gives 0, a chunked
    // body gives nullopt. For a 304 or an answer to HEAD the length is told although no body
    // follows.
    std::optional<std::uint64_t> length;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", false, 5},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 0},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
       std::nullopt},
      {"HTTP/1.1 200 OK\r\n\r\nhello", false, std::nullopt},  // ends with the connection
      {"HTTP/1.1 304 Not Modified\r\ncontent-length: 7\r\n\r\n", false, 7},
      {"HTTP/1.1 204 No Content\r\n\r\n", false, std::nullopt},
      {"HTTP/1.1 200 OK\r\ncontent-length: 1234\r\n\r\n", true, 1234},  // answers HEAD
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhi", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::string answer = c.answer;
    UpstreamBody& body = open(
        [answer](int fd) {
          // Shutting down the sending side afterwards is what ends the body that has neither a
          // length nor chunks.
          send_all(fd, answer);
          ::shutdown(fd, SHUT_WR);
          wait_for_close(fd);
        },
        c.bodiless);
    EXPECT_EQ(body.announced_length(), c.length);
    const Pulled pulled = run(pull_all(body));
    EXPECT_EQ(pulled.end, http::BodyChunk::Kind::end);
    EXPECT_EQ(body.announced_length(), c.length);  // still told once the body is read
    end_case();
  }
}

TEST_F(UpstreamBodyTest, TheLastPieceGivesTheConnectionBackWhenItIsHandedOut) {
  for (const std::size_t size : {1000u, 3000u, 200000u}) {
    SCOPED_TRACE(size);
    std::string content(size, 'x');
    // The repeating alphabet makes lost, doubled or swapped pieces visible, which a run of equal
    // letters would hide.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
    UpstreamBody& body = open([content](int fd) {
      send_all(fd, "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(content.size()) + "\r\n\r\n");
      std::this_thread::sleep_for(50ms);  // the head is read on its own
      send_all(fd, content);
      wait_for_close(fd);
    });
    std::string received;
    bool released_with_last = false;
    // The closure is a temporary that lives until the end of this full statement, so its captures
    // stay valid while run() drives the coroutine. A task kept for longer would be left with
    // dangling captures.
    const Pulled rest = run([&]() -> common::Task<Pulled> {
      for (;;) {
        const http::BodyChunk chunk = co_await body.next();
        if (chunk.kind != http::BodyChunk::Kind::data) co_return Pulled{"", chunk.kind};
        received.append(chunk.bytes.data(), chunk.bytes.size());
        // Checked before next() is called again, so the release must come with the last piece and
        // not with the end after it. If no chunk is marked last, the flag stays false and the test
        // fails.
        if (chunk.last) released_with_last = !body.holds_connection() && pool_.in_use() == 0;
      }
    }());
    EXPECT_EQ(rest.end, http::BodyChunk::Kind::end);
    EXPECT_EQ(received, content);
    EXPECT_TRUE(released_with_last);
    EXPECT_EQ(pool_.idle_count(), 1u);
    end_case();
  }
}

TEST_F(UpstreamBodyTest, BodyThatSendsNothingForTooLongBreaksOff) {
  UpstreamBody& body = open([](int fd) {
    // Three of the ten announced bytes are sent, then nothing, with the connection left open.
    send_all(fd, "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nhel");
    wait_for_close(fd);
  });
  const auto started = std::chrono::steady_clock::now();
  const Pulled pulled = run(pull_all(body));
  EXPECT_EQ(pulled.end, http::BodyChunk::Kind::error);
  EXPECT_EQ(pulled.bytes, "hel");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_FALSE(body.holds_connection());
  EXPECT_EQ(pool_.in_use(), 0u);
}

TEST_F(UpstreamBodyTest, AbandonEndsAPendingReadAndFreesTheSlotAtOnce) {
  UpstreamBody& body = open([](int fd) {
    send_all(fd, "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n");
    wait_for_close(fd);
  });
  // The timer runs on the same loop as the read, so abandon() is called on the test thread while
  // pull_all is suspended in next().
  asio::steady_timer later(io_, 50ms);
  bool slot_freed_at_once = false;
  later.async_wait([&](boost::system::error_code) {
    body.abandon();
    // Read right after abandon(), before the pending read has had a chance to resume.
    slot_freed_at_once = pool_.in_use() == 0;
  });
  const auto started = std::chrono::steady_clock::now();
  const Pulled pulled = run(pull_all(body));
  EXPECT_EQ(pulled.end, http::BodyChunk::Kind::error);
  EXPECT_TRUE(slot_freed_at_once);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);  // well before the idle deadline
  EXPECT_FALSE(body.holds_connection());
}

}  // namespace
}  // namespace stavora::client
