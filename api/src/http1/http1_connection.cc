#include "http1/http1_connection.h"

#include <array>
#include <cerrno>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "common/send_now.h"
#include "common/task.h"
#include "common/tcp_acked.h"
#include "http/http_date.h"
#include "http/limits.h"
#include "http1/response_head.h"
#include "tls/tls_stream.h"

namespace stavora::http1 {

namespace asio = boost::asio;
using common::Task;
using tcp = asio::ip::tcp;

namespace {
constexpr std::size_t read_chunk_size = 16 * 1024;
constexpr std::size_t idle_buffer_size = 1024;
constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view last_chunk = "0\r\n\r\n";
constexpr std::string_view crlf = "\r\n";
constexpr std::string_view last_chunk_after_data = "\r\n0\r\n\r\n";

asio::const_buffer buffer_of(std::string_view s) { return asio::buffer(s.data(), s.size()); }

// The size line of a chunk ("1f40\r\n"), written into `out`.
std::string_view chunk_size_line(char (&out)[24], std::size_t size) {
  constexpr char digits[] = "0123456789abcdef";
  char* end = out + sizeof out;
  char* p = end;
  *--p = '\n';
  *--p = '\r';
  do {
    *--p = digits[size & 0xf];
    size >>= 4;
  } while (size != 0);
  return {p, static_cast<std::size_t>(end - p)};
}

bool expects_continue(const http::RequestHead& head) {
  const std::string* expect = head.headers.find("expect");
  return expect && head.version >= 11 && http::iequals(*expect, "100-continue");
}
}  // namespace

// The request body as the handler reads it, piece by piece, straight from the
// connection's input buffer. While it waits for the client, no byte for the body idle
// time-out, or the whole body not in by its overall deadline, ends it as timed out. The
// overall deadline is the request's (counted from its start), or for what is left of a body
// after the response, its own time-out from the first wait.
template <class Stream>
class Http1Connection<Stream>::BodyReader final : public http::RequestBody {
 public:
  BodyReader(Http1Connection& connection, RequestParser& parser, bool continue_pending,
             std::optional<Clock::duration> own_timeout = std::nullopt)
      : connection_(connection),
        parser_(parser),
        continue_pending_(continue_pending),
        own_timeout_(own_timeout) {}

  std::optional<std::uint64_t> announced_length() const noexcept override {
    return parser_.announced_length();
  }

  http::ConnectionShares& connection_shares() noexcept override { return connection_.shares_; }

  Task<http::BodyChunk> read() override {
    if (continue_pending_) {
      continue_pending_ = false;
      continue_sent_ = true;
      if (!co_await connection_.write_all(buffer_of(continue_line))) co_return fail();
    }
    auto& input = connection_.input();
    for (;;) {
      if (parser_.is_done()) {
        connection_.clear_deadline();
        co_return http::BodyChunk::end();
      }
      if (input.size() > 0) {
        std::string_view piece;
        bool malformed = false;
        const std::size_t used = parser_.put_body(
            {static_cast<const char*>(input.data().data()), input.size()}, piece, malformed);
        if (malformed) co_return fail();
        // The piece stays readable until the next read into the buffer.
        input.consume(used);
        if (!piece.empty()) {
          if (connection_.observed_) {
            connection_.exchange_.tally().body_bytes_received += piece.size();
          }
          co_return http::BodyChunk::data({piece.data(), piece.size()});
        }
        if (used > 0) continue;
      }
      // Taken at the first wait for the client: a body that came with its head costs no
      // clock reading.
      if (overall_deadline_ == Clock::time_point{}) {
        overall_deadline_ = own_timeout_ ? Clock::now() + *own_timeout_
                                         : connection_.exchange_.body_deadline();
      }
      connection_.arm_body_deadline(overall_deadline_);
      if (connection_.read_done(co_await connection_.read_some()) == 0) {
        timed_out_ = connection_.timed_out_;
        co_return fail();
      }
    }
  }

  bool empty() const noexcept override { return parser_.is_done(); }

  bool failed() const noexcept { return failed_; }
  // The body failed because the client did not send it in time.
  bool timed_out() const noexcept { return timed_out_; }
  // True while the client may be holding its body back until it hears "100 Continue".
  bool client_waits_for_continue() const noexcept { return continue_pending_; }

 private:
  http::BodyChunk fail() {
    connection_.clear_deadline();
    failed_ = true;
    return http::BodyChunk::error();
  }

  Http1Connection& connection_;
  RequestParser& parser_;
  bool continue_pending_;
  bool continue_sent_ = false;
  bool failed_ = false;
  bool timed_out_ = false;
  std::optional<Clock::duration> own_timeout_;
  Clock::time_point overall_deadline_{};
};

// Ends the client watch when a response's body pump ends, however it ends.
template <class Stream>
class Http1Connection<Stream>::ClientWatch {
 public:
  explicit ClientWatch(Http1Connection& connection) : connection_(connection) {}
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;
  ~ClientWatch() { connection_.stop_watching_client(); }

 private:
  Http1Connection& connection_;
};

template <class Stream>
Http1Connection<Stream>::Http1Connection(http::ConnectionTicket ticket,
                                         http::RequestHandler& handler,
                                         ScratchPool& scratch_pool,
                                         http::DeadlineTimers& deadlines, Stream stream,
                                         Clock::time_point accepted_at,
                                         const http::ConnectionInfo& info)
    : http::ManagedConnection(std::move(ticket)),
      handler_(handler),
      scratch_pool_(scratch_pool),
      deadlines_(deadlines),
      stream_(std::move(stream)),
      accepted_at_(accepted_at) {
  if (http::RequestObserver* observer = registry().observer()) {
    observed_.reset(new Observed{*observer, info, {}});
    observer->connection_opened(protocol);
  }
}

template <class Stream>
Http1Connection<Stream>::~Http1Connection() {
  scratch_pool_.give_back(std::move(scratch_));
  if (observed_) observed_->observer.connection_closed(protocol);
}

template <class Stream>
void Http1Connection<Stream>::begin_request(bool has_head) {
  exchange_.begin(observed_ != nullptr);
  if (observed_) observed_->has_head = has_head;
}

template <class Stream>
void Http1Connection<Stream>::end_request(bool complete) {
  if (exchange_.phase() == http::Exchange::Phase::idle) return;
  std::uint64_t bytes_sent = 0;
  if (observed_) {
    // Only a record needs to know whether the client took it all.
    bytes_sent = exchange_.tally().bytes_sent;
    if (client_left_early(bytes_sent)) exchange_.abandon(http::Exchange::Ending::client_left);
  }
  if (exchange_.phase() == http::Exchange::Phase::responding && complete) {
    exchange_.advance(http::Exchange::Phase::finished);
  } else {
    exchange_.abandon(client_left_ ? http::Exchange::Ending::client_left
                                   : http::Exchange::Ending::broken);
  }
  if (observed_) {
    exchange_.report(observed_->observer, protocol, observed_->info,
                     observed_->has_head ? &head() : nullptr, bytes_sent);
  }
  exchange_.reset();
}

template <class Stream>
bool Http1Connection<Stream>::client_left_early(std::uint64_t& bytes_sent) noexcept {
  if (client_left_) return true;
  if (closed_) return false;
  // The kernel knows whether the client has closed its side or reset the connection; what
  // it has not acknowledged of our writes by then it will never take.
  const auto gone = common::tcp_peer_gone(socket().native_handle());
  if (!gone || gone->unacknowledged == 0) return false;
  bytes_sent -= std::min<std::uint64_t>(bytes_sent, gone->unacknowledged);
  return true;
}

template <class Stream>
void Http1Connection<Stream>::start(std::shared_ptr<Http1Connection> connection) {
  spawn(std::move(connection), HeadStart::accepted);
}

template <class Stream>
void Http1Connection<Stream>::spawn(std::shared_ptr<Http1Connection> self, HeadStart start) {
  auto executor = self->stream_.get_executor();
  Http1Connection& connection = *self;
  // The completion holds the connection while it is served. An exception ends only this
  // connection.
  asio::co_spawn(executor, connection.serve(start),
                 [self = std::move(self)](std::exception_ptr error, ServeOutcome outcome) mutable {
                   if (error || outcome == ServeOutcome::closed) {
                     self->close_socket();
                   } else {
                     park(std::move(self));
                   }
                 });
}

template <class Stream>
void Http1Connection<Stream>::park(std::shared_ptr<Http1Connection> self) {
  // Idle between requests: nothing but the socket and this wait is held until the client
  // sends again, or the keep-alive time passes and the connection closes silently.
  self->release_request_memory();
  self->arm_keep_alive_deadline();
  self->idle_ = true;
  Http1Connection& connection = *self;
  connection.socket().async_wait(http::ConnectionSocket::wait_read,
                                 [self = std::move(self)](boost::system::error_code ec) mutable {
                                   self->idle_ = false;
                                   if (ec || self->timed_out_ || self->closed_) {
                                     self->close_socket();
                                   } else {
                                     self->returned_after_idle_ = true;
                                     spawn(std::move(self), HeadStart::begun);
                                   }
                                 });
}

template <class Stream>
bool Http1Connection<Stream>::parks_now() const noexcept {
  return parks_when_idle &&
         !(returned_after_idle_ && scratch_pool_.may_keep_between_requests(*scratch_));
}

template <class Stream>
void Http1Connection<Stream>::release_request_memory() {
  scratch_pool_.give_back(std::move(scratch_));
}

template <class Stream>
void Http1Connection<Stream>::close_now() {
  close_socket();
}

template <class Stream>
void Http1Connection<Stream>::begin_drain() {
  // A connection serving a request closes after its response (see `serve`).
  if (idle_) close_socket();
}

template <class Stream>
http::ConnectionSocket& Http1Connection<Stream>::socket() {
  return http::tcp_socket_of(stream_);
}

template <class Stream>
void Http1Connection<Stream>::close_socket() {
  if (closed_) return;
  closed_ = true;
  clear_deadline();
  boost::system::error_code ignored;
  socket().close(ignored);
}

template <class Stream>
void Http1Connection<Stream>::reset_socket() {
  if (closed_) return;
  // Drop what the kernel still holds for this client rather than leave it to trickle out
  // after the close: megabytes of a socket buffer per stalled client.
  boost::system::error_code ignored;
  socket().set_option(asio::socket_base::linger(true, 0), ignored);
  close_socket();
}

template <class Stream>
void Http1Connection<Stream>::arm_request_deadline(std::optional<Clock::time_point> start) {
  timed_out_ = false;
  deadlines_.arm(*this, limits::client_request_timeout, start);
}

template <class Stream>
void Http1Connection<Stream>::arm_keep_alive_deadline() {
  timed_out_ = false;
  deadlines_.arm(*this, limits::keep_alive);
}

template <class Stream>
void Http1Connection<Stream>::arm_disconnect_deadline() {
  timed_out_ = false;
  deadlines_.arm(*this, limits::client_disconnect_timeout);
}

template <class Stream>
void Http1Connection<Stream>::arm_body_deadline(Clock::time_point overall) {
  // Idle time-out from now, unless the overall deadline comes first; once it does, the
  // deadline stays where it is.
  const auto now = Clock::now();
  timed_out_ = false;
  if (now + limits::client_body_idle_timeout < overall) {
    deadlines_.arm(*this, limits::client_body_idle_timeout, now);
  } else if (!deadline_armed() || deadline() != overall) {
    deadlines_.arm_at(*this, overall);
  }
}

template <class Stream>
void Http1Connection<Stream>::arm_write_deadline() {
  timed_out_ = false;
  deadlines_.arm(*this, limits::client_read_rate_window);
}

template <class Stream>
void Http1Connection<Stream>::watch_client() {
  if (watch_state_ != WatchState::off || closed_) return;
  read_for_watch();
}

template <class Stream>
void Http1Connection<Stream>::read_for_watch() {
  // Read, not only wait for input: a pipelined request must not end the watch, and on TLS
  // only the record itself tells a close_notify from data.
  if (input().size() >= limits::client_watch_input_bytes) {
    input().clear();
    input_dropped_ = true;
  }
  const std::size_t held = input().size();
  const std::size_t room = std::min(held == 0 ? idle_buffer_size : read_chunk_size,
                                    limits::client_watch_input_bytes - held);
  watch_state_ = WatchState::reading;
  watch_read_pending_ = true;
  stream_.async_read_some(input().prepare(room),
                          [self = this->shared_from_this(), watch = watch_](
                              boost::system::error_code ec, std::size_t n) {
                            self->watched_read_done(watch, ec, n);
                          });
}

template <class Stream>
void Http1Connection<Stream>::watched_read_done(std::uint32_t watch, boost::system::error_code ec,
                                                std::size_t n) {
  watch_read_pending_ = false;
  // What came is the client's next input, kept in order even when the watch has ended.
  if (n > 0 && scratch_) input().commit(n);
  if (watch != watch_ || watch_state_ != WatchState::reading || closed_) return;
  if (!ec) {
    read_for_watch();
    return;
  }
  watch_state_ = WatchState::done;
  // A cancel of our own (a deadline) ends only the watch; the end of the stream, a reset or
  // a close_notify means the client has gone.
  if (ec == asio::error::operation_aborted || timed_out_) return;
  client_gone();
}

template <class Stream>
void Http1Connection<Stream>::client_gone() {
  watch_state_ = WatchState::done;
  client_left_ = true;
  exchange_.abandon(http::Exchange::Ending::client_left);
}

template <class Stream>
void Http1Connection<Stream>::stop_watching_client() {
  const WatchState state = watch_state_;
  watch_state_ = WatchState::off;
  exchange_.pump(nullptr);
  ++watch_;
  if (closed_) return;
  boost::system::error_code ignored;
  if (state == WatchState::reading) socket().cancel(ignored);
}

template <class Stream>
Task<void> Http1Connection<Stream>::watch_ended() {
  // The read was cancelled with the watch, or has completed: its completion is queued.
  while (watch_read_pending_) co_await asio::post(stream_.get_executor(), common::use_task);
}

template <class Stream>
void Http1Connection<Stream>::deadline_passed() {
  timed_out_ = true;
  boost::system::error_code ignored;
  socket().cancel(ignored);
}

template <class Stream>
Task<std::tuple<boost::system::error_code, std::size_t>> Http1Connection<Stream>::read_some() {
  // The first read of a request usually holds all of it; most heads are small. (On a closed
  // connection the read fails at once.)
  const std::size_t room = input().size() == 0 ? idle_buffer_size : read_chunk_size;
  return stream_.async_read_some(input().prepare(room), common::as_result);
}

template <class Stream>
std::size_t Http1Connection<Stream>::read_done(
    const std::tuple<boost::system::error_code, std::size_t>& result) {
  const auto [ec, n] = result;
  if (ec) return 0;
  input().commit(n);
  return n;
}

template <class Stream>
template <class Buffers>
Task<bool> Http1Connection<Stream>::write_all(const Buffers& buffers) {
  if (closed_) co_return false;
  auto [ec, n] = co_await asio::async_write(stream_, buffers, common::as_result);
  count_sent(n);
  note_write_failure(ec);
  co_return !ec;
}

template <class Stream>
Task<typename Http1Connection<Stream>::ServeOutcome> Http1Connection<Stream>::serve(
    HeadStart start) {
  if (!scratch_) scratch_ = scratch_pool_.take();
  for (;;) {
    if (start == HeadStart::idle) {
      if (registry().draining()) {
        close_socket();
        co_return ServeOutcome::closed;
      }
      if (parks_now()) co_return ServeOutcome::idle;
    }
    RequestParser parser(head());
    if (co_await read_head(parser, start) == HeadOutcome::closed) co_return ServeOutcome::closed;
    begin_request(true);

    BodyReader body(*this, parser, parser.has_body() && expects_continue(head()));
    exchange_.advance(http::Exchange::Phase::handling);
    http::Response response = co_await handler_.handle(head(), body);
    exchange_.answer(response.status, std::move(response.provenance));
    if (closed_) {
      end_request(false);
      co_return ServeOutcome::closed;
    }
    clear_deadline();  // the handler may have left the body part-read
    // A body the client did not send in time gets the time-out answer, whatever the
    // application made of the body's failure.
    if (body.timed_out()) {
      co_await answer_and_close(408);
      co_return ServeOutcome::closed;
    }

    // Whatever of the body the handler left unread must be consumed before the next
    // request can be read; when that cannot be done cheaply, the connection ends instead.
    bool keep_alive =
        parser.keep_alive_requested() && !body.failed() && !registry().draining();
    if (parser.has_body()) {
      const auto length = parser.announced_length();
      if (body.client_waits_for_continue() ||
          (length && *length > limits::max_drained_body_bytes)) {
        keep_alive = false;
      }
    }
    const WriteOutcome written = co_await write_response(std::move(response), keep_alive);
    if (!written.keep_alive) {
      end_request(written.written);
      co_await close_gracefully();
      co_return ServeOutcome::closed;
    }
    const bool body_finished = !parser.has_body() || co_await finish_request_body(parser);
    end_request(true);
    if (!body_finished) {
      co_await close_gracefully();
      co_return ServeOutcome::closed;
    }
    start = input().size() > 0 ? HeadStart::begun : HeadStart::idle;
  }
}

template <class Stream>
Task<typename Http1Connection<Stream>::HeadOutcome> Http1Connection<Stream>::read_head(
    RequestParser& parser, HeadStart start) {
  // The first head must be complete within the request time-out of the accept; later ones
  // must begin within the keep-alive time and then be complete within the request time-out.
  bool idle = start == HeadStart::idle;
  if (idle) {
    arm_keep_alive_deadline();
  } else {
    arm_request_deadline(start == HeadStart::accepted ? std::optional(accepted_at_)
                                                      : std::nullopt);
  }
  // An idle connection keeps only a small input buffer; a larger one, grown for a long
  // head or a body, is given back until it is needed again.
  if (idle && input().capacity() > idle_buffer_size) input().shrink_to_fit();
  for (;;) {
    if (input().size() > 0) {
      HeadError error = HeadError::none;
      const std::size_t used = parser.put_head(
          {static_cast<const char*>(input().data().data()), input().size()}, error);
      switch (error) {
        case HeadError::none:
          input().consume(used);
          clear_deadline();
          co_return HeadOutcome::complete;
        case HeadError::too_large:
          co_await answer_and_close(431);
          co_return HeadOutcome::closed;
        case HeadError::malformed:
          co_await answer_and_close(400);
          co_return HeadOutcome::closed;
        case HeadError::unsupported_coding:
          co_await answer_and_close(501);
          co_return HeadOutcome::closed;
        case HeadError::need_more:
          input().consume(used);
          break;
      }
    }
    idle_ = idle;
    const std::size_t received = read_done(co_await read_some());
    idle_ = false;
    if (received == 0) {
      if (timed_out_ && !idle) {
        co_await answer_and_close(408);
      } else {
        close_socket();
      }
      co_return HeadOutcome::closed;
    }
    if (idle) {
      idle = false;
      arm_request_deadline();
    }
  }
}

template <class Stream>
Task<typename Http1Connection<Stream>::WriteOutcome> Http1Connection<Stream>::write_response(
    http::Response response, bool keep_alive) {
  output().clear();
  const HeadPlan plan =
      write_response_head(output(), response, head().version, keep_alive, http::http_date_now(),
                          registry().draining());
  bool written = false;
  switch (plan.framing) {
    case BodyFraming::none:
      written = co_await write_all(buffer_of(output()));
      break;
    case BodyFraming::content_length:
      if (auto* fixed = std::get_if<std::string>(&response.body)) {
        const std::array<asio::const_buffer, 2> buffers{buffer_of(output()), buffer_of(*fixed)};
        written = co_await write_all(buffers);
      } else {
        written = co_await write_all(buffer_of(output()));
      }
      break;
    case BodyFraming::chunked:
    case BodyFraming::until_close:
      written = co_await pump_stream(*std::get<http::StreamedBody>(response.body),
                                     plan.framing == BodyFraming::chunked);
      if (watch_read_pending_) co_await watch_ended();
      break;
  }
  co_return WriteOutcome{written, written && plan.keep_alive && !input_dropped_};
}

template <class Stream>
Task<bool> Http1Connection<Stream>::pump_stream(http::BodyStream& body, bool chunked) {
  // Each piece is written out before the next is pulled, so the upstream is read only as
  // fast as this client takes the data. The head goes out with the first piece when that
  // piece is in hand already, and on its own otherwise: the body may be slow to come.
  std::string_view head = output();
  // What the client takes at once is written without a wait; write_body waits for the rest.
  // (Each co_await stands in a statement of its own: GCC 12 evaluated one in an operand of
  // && or || even when the other operand decided the result.)
  if (!body.piece_ready()) {
    boost::beast::buffers_suffix rest(buffer_of(head));
    if (!write_at_once(rest)) co_return false;
    if (boost::beast::buffer_bytes(rest) > 0) {
      if (!co_await write_body(rest)) co_return false;
    }
    head = {};
  }
  exchange_.pump(&body);
  ClientWatch watch(*this);
  char size_line[24];
  for (;;) {
    if (!body.piece_ready()) watch_client();
    http::BodyChunk chunk;
    if (body.piece_ready()) {
      chunk = body.next_ready();
    } else {
      chunk = co_await body.next();
    }
    if (closed_) co_return false;
    switch (chunk.kind) {
      case http::BodyChunk::Kind::data: {
        if (chunk.bytes.empty()) continue;
        std::string_view line;
        if (chunked) {
          line = chunk_size_line(size_line, chunk.bytes.size());
        }
        // A piece known to be the last goes out together with the end of the body.
        std::string_view trailer;
        if (chunked) trailer = chunk.last ? last_chunk_after_data : crlf;
        const std::array<asio::const_buffer, 4> buffers{
            buffer_of(head), buffer_of(line), asio::buffer(chunk.bytes.data(), chunk.bytes.size()),
            buffer_of(trailer)};
        boost::beast::buffers_suffix rest(buffers);
        if (!write_at_once(rest)) co_return false;
        if (boost::beast::buffer_bytes(rest) > 0) {
          if (!co_await write_body(rest)) co_return false;
        }
        if (chunk.last) co_return true;
        head = {};
        break;
      }
      case http::BodyChunk::Kind::end: {
        const std::array<asio::const_buffer, 2> buffers{
            buffer_of(head), buffer_of(chunked ? last_chunk : std::string_view())};
        boost::beast::buffers_suffix rest(buffers);
        if (!write_at_once(rest)) co_return false;
        if (boost::beast::buffer_bytes(rest) == 0) co_return true;
        co_return co_await write_body(rest);
      }
      case http::BodyChunk::Kind::error:
        // The body broke off: the client must see a truncated message, never a complete one.
        if (!head.empty()) co_await write_body(buffer_of(head));
        close_socket();
        co_return false;
    }
  }
}

template <class Stream>
template <class Buffers>
bool Http1Connection<Stream>::write_at_once(boost::beast::buffers_suffix<Buffers>& rest) {
  if constexpr (!http::is_plain_stream<Stream>) {
    return true;
  } else {
    if (closed_) return false;
    boost::system::error_code ec;
    const std::size_t n = common::send_now(stream_, rest, ec);
    if (ec == asio::error::would_block) return true;
    count_sent(n);
    note_write_failure(ec);
    if (ec) return false;
    rest.consume(n);
    // Taken at once, without a wait: it counts toward the client's rate all the same.
    write_rate_.moved(n, Clock::time_point{});
    return true;
  }
}

template <class Stream>
template <class Buffers>
Task<bool> Http1Connection<Stream>::write_body(const Buffers& buffers) {
  // Each wait for the client may last at most a rate window (the write deadline), and the
  // waits together must move the minimum rate: a byte now and then is not progress.
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  bool written = true;
  Clock::time_point now{};
  while (written && boost::beast::buffer_bytes(rest) > 0) {
    if (closed_) {
      written = false;
      break;
    }
    arm_write_deadline();
    write_rate_.start(deadline() - limits::client_read_rate_window);
    auto [ec, n] = co_await stream_.async_write_some(rest, common::as_result);
    now = Clock::now();
    written = !ec;
    count_sent(n);
    note_write_failure(ec);
    rest.consume(n);
    write_rate_.moved(n, now);
    if (write_rate_.stalled(now) || (ec && timed_out_)) {
      // The client takes its response below the minimum rate: it is cut off.
      reset_socket();
      written = false;
    }
  }
  if (write_rate_.waiting()) write_rate_.stop(now);
  clear_deadline();
  co_return written;
}

template <class Stream>
Task<bool> Http1Connection<Stream>::finish_request_body(RequestParser& parser) {
  // What is left of the body must follow within the request time-out.
  BodyReader reader(*this, parser, false, limits::client_request_timeout);
  std::size_t drained = 0;
  for (;;) {
    const auto chunk = co_await reader.read();
    if (chunk.kind == http::BodyChunk::Kind::end) break;
    if (chunk.kind == http::BodyChunk::Kind::error) co_return false;
    drained += chunk.bytes.size();
    if (drained > limits::max_drained_body_bytes) {
      clear_deadline();
      co_return false;
    }
  }
  co_return true;
}

template <class Stream>
Task<void> Http1Connection<Stream>::answer_and_close(unsigned status) {
  arm_disconnect_deadline();
  if (exchange_.phase() == http::Exchange::Phase::idle) begin_request(false);
  exchange_.answer(status, {});
  output().clear();
  const http::Response response = http::Response::empty(status);
  write_response_head(output(), response, 11, false, http::http_date_now());
  const bool written = co_await write_all(buffer_of(output()));
  end_request(written);
  co_await close_gracefully(true);
}

template <class Stream>
Task<void> Http1Connection<Stream>::close_gracefully(bool disconnect_started) {
  if (closed_) co_return;
  // Shut the sending side, then read what the client still sends until it closes too, so
  // that unread input does not turn the close into a reset that could destroy the last
  // response in flight. All of it within the disconnect time-out, unless the caller already
  // started it.
  if (!disconnect_started) arm_disconnect_deadline();
  // TLS: close_notify first, and the client's own back when it sends one. (A plain
  // connection skips even the call, which would cost a coroutine frame.)
  if constexpr (!http::is_plain_stream<Stream>) {
    if (!timed_out_) co_await http::shutdown_protocol(stream_);
  }
  boost::system::error_code ignored;
  socket().shutdown(http::ConnectionSocket::shutdown_send, ignored);
  // Whatever still arrives is read from the socket itself: after close_notify, TLS would
  // refuse it.
  while (!timed_out_ && !closed_) {
    input().clear();
    auto [ec, n] = co_await socket().async_read_some(input().prepare(read_chunk_size),
                                                     common::as_result);
    if (ec) break;
  }
  close_socket();
}

template class Http1Connection<http::ConnectionSocket>;
template class Http1Connection<tls::TlsStream>;

}  // namespace stavora::http1
