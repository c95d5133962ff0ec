#include "http2/http2_session.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <span>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/tcp_acked.h"
#include "http/http_date.h"
#include "http/limits.h"

namespace stavora::http2 {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// The payload of the PING that follows the shutdown notice; the keep-alive PINGs carry zeros.
constexpr std::array<std::uint8_t, 8> drain_ping_payload = {'d', 'r', 'a', 'i', 'n', 0, 0, 0};
constexpr std::array<std::uint8_t, 8> keep_alive_ping_payload{};

bool is_illegal_transition(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const IllegalTransition&) {
    return true;
  } catch (const http::IllegalPhaseMove&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Http2Session::Http2Session(http::ConnectionTicket ticket, http::RequestHandler& handler,
                           http::DeadlineTimers& deadlines, std::unique_ptr<Transport> transport,
                           Clock::time_point started_at, const http::ConnectionInfo& info)
    : http::ManagedConnection(std::move(ticket)),
      handler_(handler),
      observer_(registry().observer()),
      info_(info),
      transport_(std::move(transport)),
      started_at_(started_at),
      codec_(make_server_codec(configured_codec_kind(), *this)),
      write_wake_(transport_->socket().get_executor()),
      time_wake_(transport_->socket().get_executor()),
      close_wake_(transport_->socket().get_executor()),
      deadlines_(deadlines),
      time_deadline_([this] { time_wake_.notify(); }),
      close_deadline_([this] { close_now(); }) {
  if (observer_ != nullptr) observer_->connection_opened(http::Protocol::http2);
}

Http2Session::~Http2Session() {
  // Streams still open when the connection ends are told of here; the engine closes them
  // without a word.
  for (auto& [id, stream] : streams_) report_stream(*stream);
  codec_.reset();
  if (observer_ != nullptr) observer_->connection_closed(http::Protocol::http2);
}

void Http2Session::report_stream(Stream& stream) {
  if (observer_ == nullptr || !stream.exchange.answered()) return;
  // Not answered whole, and not because this server ended the stream: the client reset it
  // or left the connection.
  if (!stream.reset_by_server() && (client_left_ || stream.is_closed())) {
    stream.exchange.abandon(http::Exchange::Ending::client_left);
  }
  stream.exchange.report(*observer_, http::Protocol::http2, info_, &stream.head,
                         stream.exchange.tally().bytes_sent, stream.authority);
}

void Http2Session::start(std::shared_ptr<Http2Session> session) {
  if (session->codec_ == nullptr) {
    session->close_now();
    return;
  }
  // Its handshake ended after the drain began: it is told at once, right after our SETTINGS.
  if (session->registry().draining()) session->begin_drain();
  auto executor = session->transport_->socket().get_executor();
  // Each task holds the session; an exception ends the connection, never the worker.
  const auto on_exit = [session](std::exception_ptr error) {
    if (error) session->close_now();
  };
  asio::co_spawn(
      executor,
      [](std::shared_ptr<Http2Session> self) -> awaitable<void> { co_await self->read_loop(); }(
          session),
      on_exit);
  asio::co_spawn(
      executor,
      [](std::shared_ptr<Http2Session> self) -> awaitable<void> { co_await self->write_loop(); }(
          session),
      on_exit);
  asio::co_spawn(
      executor,
      [](std::shared_ptr<Http2Session> self) -> awaitable<void> { co_await self->watch_time(); }(
          session),
      on_exit);
}

void Http2Session::begin_drain() {
  if (draining_ || closing_) return;
  draining_ = true;
  // GOAWAY in two steps, so that no request the client sends meanwhile is refused: a notice
  // that this connection ends, then a PING; when its answer is back, every stream the client
  // began before it saw the notice has arrived, and the final GOAWAY names the last of them.
  if (!codec_->submit_shutdown_notice() || !codec_->submit_ping(drain_ping_payload)) {
    close_now();
    return;
  }
  // A client that does not answer gets the final GOAWAY after a PING interval all the same.
  final_goaway_due_ = Clock::now() + limits::http2_ping_interval;
  time_wake_.notify();
  wake_writer();
}

void Http2Session::send_final_goaway() {
  if (!draining_ || final_goaway_sent_ || closing_) return;
  final_goaway_sent_ = true;
  // Once it is sent and the streams up to it have closed, the engine is finished, and the
  // connection closes.
  if (!codec_->submit_final_goaway()) {
    close_now();
    return;
  }
  wake_writer();
}

void Http2Session::close_now() {
  if (closed_) return;
  closed_ = true;
  closing_ = true;
  boost::system::error_code ignored;
  transport_->socket().close(ignored);
  write_wake_.notify();
  time_wake_.notify();
  close_wake_.notify();
  time_deadline_.disarm();
  close_deadline_.disarm();
  waiting_streams_.clear();
  for (auto& [id, stream] : streams_) {
    stream->exchange.abandon(client_left_ ? http::Exchange::Ending::client_left
                                          : http::Exchange::Ending::broken);
    stream->wake.notify();
  }
}

awaitable<void> Http2Session::read_loop() {
  struct Done {
    Http2Session& session;
    ~Done() {
      session.reading_ = false;
      session.close_wake_.notify();
    }
  } done{*this};
  reading_ = true;
  // Reading goes on while output waits for a slow client: its WINDOW_UPDATEs, PING answers
  // and new requests must get through. What input can make us queue is bounded all the
  // same: answers to SETTINGS and PING and our RST_STREAMs by the engine's outbound limit,
  // response heads by the streams in process, DATA by what the writer pulls.
  while (!closing_) {
    auto [ec, n] = co_await transport_->read_some(asio::buffer(input_));
    if (closing_) break;
    if (ec) {
      // The client has closed or the connection failed: nobody is left to answer.
      if (!closed_) client_left_ = true;
      close_now();
      break;
    }
    if (!receive({reinterpret_cast<const std::uint8_t*>(input_.data()), n})) break;
    wake_writer();
    if (codec_->finished()) {
      begin_close(std::nullopt);
      break;
    }
  }
}

awaitable<void> Http2Session::write_loop() {
  struct Done {
    Http2Session& session;
    ~Done() {
      session.writer_done_ = true;
      session.close_wake_.notify();
    }
  } done{*this};
  for (;;) {
    if (closed_) co_return;
    if (!codec_->produce(output_, limits::http2_max_buffered_output)) {
      close_now();
      co_return;
    }
    if (output_.empty()) {
      if (closing_) co_return;  // flushed: the close sequence takes over
      if (codec_->finished()) {
        begin_close(std::nullopt);
        continue;
      }
      co_await write_wake_.wait();
      continue;
    }
    if (!co_await write_output()) {
      close_now();
      co_return;
    }
  }
}

awaitable<bool> Http2Session::write_output() {
  writing_ = true;
  Clock::time_point now = Clock::now();
  write_rate_.start(now);
  std::size_t offset = 0;
  while (offset < output_.size()) {
    const auto [ec, n] = co_await transport_->write_some(asio::buffer(output_) + offset);
    if (ec) {
      writing_ = false;
      co_return false;
    }
    offset += n;
    now = Clock::now();
    write_rate_.moved(n, now);
  }
  write_rate_.stop(now);
  writing_ = false;
  output_.clear();
  co_return true;
}

std::uint64_t Http2Session::bytes_taken() noexcept {
  // What the client's TCP has acknowledged: our writes may all have ended long ago in the
  // socket buffers, and this still moves as the client reads.
  return common::tcp_bytes_acked(transport_->socket().native_handle()).value_or(0);
}

bool Http2Session::alive_since_ping() noexcept {
  constexpr auto interval_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(limits::http2_ping_interval).count();
  if (frames_received_ != frames_at_ping_ ||
      bytes_taken() - bytes_taken_at_ping_ >=
          limits::client_min_read_bytes_per_second * interval_seconds) {
    return true;
  }
  // Data still queued ahead of the PING, in our output or the socket's: the client's TCP
  // may take it in bursts (as its receive window reopens), so the answer waits, and the
  // transfer-rate rule is what cuts a client that stops taking it.
  return writing_ || !output_.empty() ||
         common::tcp_bytes_unacked(transport_->socket().native_handle()).value_or(0) > 0;
}

void Http2Session::note_ping_sent() noexcept {
  frames_at_ping_ = frames_received_;
  bytes_taken_at_ping_ = bytes_taken();
}

awaitable<void> Http2Session::watch_time() {
  // The client preface and the client's first SETTINGS frame.
  const Clock::time_point preface_deadline = started_at_ + limits::http2_preface_timeout;
  while (!settings_received_ && !closing_ && Clock::now() < preface_deadline) {
    co_await wait_until(preface_deadline);
  }
  if (closing_) co_return;
  if (!settings_received_) {
    begin_close(ErrorCode::settings_timeout);
    co_return;
  }
  // Keep-alive: a PING every interval, each to be answered within the interval; between
  // them, the deadlines of streams and of writing.
  next_ping_ = Clock::now() + limits::http2_ping_interval;
  idle_since_ = Clock::now();
  Clock::time_point answer_deadline{};
  for (;;) {
    if (closing_) co_return;
    const Clock::time_point now = Clock::now();
    const bool idle = streams_.empty() && streams_in_process_ == 0;
    if (idle && now - idle_since_ >= limits::http2_idle_timeout) {
      begin_close(ErrorCode::no_error);
      co_return;
    }
    if (ping_outstanding_ && now >= answer_deadline) {
      if (!alive_since_ping()) {
        begin_close(ErrorCode::no_error);
        co_return;
      }
      // The answer is late but the client is not: it waits behind the data queued before
      // the PING, in our output and the kernel's, for a client that reads slower than we
      // write. The PING gets another interval.
      note_ping_sent();
      answer_deadline = now + limits::http2_ping_interval;
    }
    if (now >= final_goaway_due_) {
      final_goaway_due_ = Clock::time_point::max();
      send_final_goaway();
    }
    if (!ping_outstanding_ && now >= next_ping_) {
      if (!codec_->submit_ping(keep_alive_ping_payload)) {
        close_now();
        co_return;
      }
      ping_outstanding_ = true;
      note_ping_sent();
      answer_deadline = now + limits::http2_ping_interval;
      wake_writer();
    }
    const Clock::time_point next_deadline = enforce_deadlines(now);
    if (closing_) co_return;
    const Clock::time_point ping_due = ping_outstanding_ ? answer_deadline : next_ping_;
    Clock::time_point wake_at = std::min(std::min(ping_due, next_deadline), final_goaway_due_);
    if (idle) wake_at = std::min(wake_at, idle_since_ + limits::http2_idle_timeout);
    co_await wait_until(wake_at);
  }
}

common::WakeEvent::Woken Http2Session::wait_until(Clock::time_point at) {
  // The worker's timers wake the watch; a wake-up time that has not moved costs nothing.
  if (!time_deadline_.deadline_armed() || time_deadline_.deadline() != at) {
    deadlines_.arm_at(time_deadline_, at);
  }
  return time_wake_.wait();
}

Clock::time_point Http2Session::enforce_deadlines(Clock::time_point now) {
  if (write_rate_.stalled(now)) {
    // The client takes the connection's output below the minimum rate: it is cut off, and
    // what the kernel still holds for it is dropped with a reset rather than left to trickle.
    boost::system::error_code ignored;
    transport_->socket().set_option(asio::socket_base::linger(true, 0), ignored);
    close_now();
    return Clock::time_point::max();
  }
  Clock::time_point next = write_rate_.stall_at();
  for (auto& [id, shared] : streams_) {
    Stream& stream = *shared;
    if (stream.is_reset()) continue;
    const bool body_awaited = stream.exchange.in_progress() &&
                              stream.body_state() == BodyState::receiving;
    if (body_awaited) {
      // A waiting stream's client may have filled its window: only the whole-body deadline
      // applies until a handler reads.
      const bool idle = !stream.waiting && stream.incoming.empty();
      const Clock::time_point body_deadline = stream.exchange.body_deadline();
      if (now >= body_deadline ||
          (idle && now - stream.body_active >= limits::client_body_idle_timeout)) {
        reset_stream(stream, ErrorCode::cancel);
        continue;
      }
      next = std::min(next, body_deadline);
      if (idle) next = std::min(next, stream.body_active + limits::client_body_idle_timeout);
    }
    if (stream.data_rate.stalled(now)) {
      reset_stream(stream, ErrorCode::cancel);
      continue;
    }
    next = std::min(next, stream.data_rate.stall_at());
  }
  return next;
}

void Http2Session::begin_close(std::optional<std::uint32_t> goaway) {
  if (closing_) return;
  closing_ = true;
  if (goaway) codec_->terminate(*goaway);
  deadlines_.arm(close_deadline_, limits::client_disconnect_timeout);
  asio::co_spawn(
      transport_->socket().get_executor(),
      [](std::shared_ptr<Http2Session> self) -> awaitable<void> {
        co_await self->close_gracefully();
      }(shared_from_this()),
      [self = shared_from_this()](std::exception_ptr) { self->close_now(); });
  wake_writer();
  time_wake_.notify();
}

awaitable<void> Http2Session::close_gracefully() {
  // First whatever the engine still has to say (GOAWAY, answers), then TLS, then TCP. The
  // reader is stopped before TLS is ended, since both would read from the stream.
  while (!writer_done_ && !closed_) co_await close_wake_.wait();
  if (closed_) co_return;
  if (reading_) {
    boost::system::error_code ignored;
    transport_->socket().cancel(ignored);
  }
  while (reading_ && !closed_) co_await close_wake_.wait();
  if (closed_) co_return;
  co_await transport_->shutdown();
  close_now();
}

void Http2Session::drop_head(Stream& stream) noexcept {
  header_bytes_held_ -= stream.header_bytes_held;
  stream.header_bytes_held = 0;
  stream.head = {};
}

Stream* Http2Session::find(std::int32_t stream_id) noexcept {
  if (last_found_ != nullptr && last_found_->id == stream_id) return last_found_;
  const auto it = streams_.find(stream_id);
  if (it == streams_.end()) return nullptr;
  last_found_ = it->second.get();
  return last_found_;
}

void Http2Session::on_begin_request(std::int32_t stream_id) {
  const auto [it, added] = streams_.emplace(
      stream_id, std::make_shared<Stream>(stream_id, transport_->socket().get_executor()));
  if (added) last_found_ = it->second.get();
}

void Http2Session::on_header(std::int32_t stream_id, std::string_view name,
                             std::string_view value) {
  Stream* stream = find(stream_id);
  if (stream == nullptr || stream->head_too_large || stream->over_header_share) return;
  const std::size_t size = name.size() + value.size() + 32;
  stream->header_list_bytes += size;
  if (stream->header_list_bytes > limits::max_head_bytes) {
    stream->head_too_large = true;
    drop_head(*stream);
    return;
  }
  if (size > limits::http2_max_header_bytes_per_connection - header_bytes_held_) {
    stream->over_header_share = true;
    drop_head(*stream);
    return;
  }
  header_bytes_held_ += size;
  stream->header_bytes_held += size;
  // The engine has checked the fields: lower-case names, the pseudo-header fields a request
  // needs, no connection-specific fields, a content-length of digits.
  if (name == ":method") {
    stream->head.method = value;
  } else if (name == ":path") {
    if (!http::RequestHead::is_sound_target(value)) stream->path_malformed = true;
    stream->head.target = value;
  } else if (name == ":authority") {
    if (observer_ != nullptr) stream->authority = value;
  } else if (!name.starts_with(':')) {
    stream->head.headers.add(name, value);
    if (name == "content-length") stream->content_length = parse_length(value);
  }
}

void Http2Session::on_request_head(std::int32_t stream_id, bool end_stream) {
  const auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  const std::shared_ptr<Stream> shared = it->second;
  Stream& stream = *shared;
  stream.head.version = 20;
  // The request's start: its whole-body deadline counts from here, queued or not.
  stream.exchange.begin(observer_ != nullptr);
  stream.body_active = stream.exchange.started();
  if (end_stream) {
    stream.end_stream_received();
    if (!stream.content_length) stream.content_length = 0;
  }
  if (stream.over_header_share) {
    discard_body(stream);
    reset_stream(stream, ErrorCode::refused_stream);
    return;
  }
  if (stream.head_too_large) {
    discard_body(stream);
    http::Response too_large = http::Response::empty(431);
    stream.exchange.answer(too_large.status, {});
    submit_response(stream, too_large);
    return;
  }
  // A malformed request is a stream error, never forwarded.
  if (stream.path_malformed) {
    discard_body(stream);
    reset_stream(stream, ErrorCode::protocol_error);
    return;
  }
  if (streams_in_process_ >= limits::http2_max_streams_in_process) {
    discard_body(stream);
    reset_stream(stream, ErrorCode::refused_stream);
    return;
  }
  admit(shared);
}

void Http2Session::admit(std::shared_ptr<Stream> stream) {
  ++streams_in_process_;
  // The whole body is due within its time-out of the HEADERS (the exchange's start), whether
  // the stream runs at once or waits its turn; the idle time-out starts when a handler takes
  // it.
  if (handlers_running_ < limits::http2_max_handlers_per_connection && waiting_streams_.empty()) {
    run_handler(std::move(stream));
    return;
  }
  stream->waiting = true;
  waiting_streams_.push_back(std::move(stream));
}

void Http2Session::run_handler(std::shared_ptr<Stream> stream) {
  ++handlers_running_;
  stream->handling = true;
  stream->exchange.advance(http::Exchange::Phase::handling);
  stream->body_active = Clock::now();
  // An exception from the application costs only its stream, which serve_stream resets; an
  // illegal transition is a fault of this server and ends the connection.
  asio::co_spawn(transport_->socket().get_executor(),
                 serve_stream(shared_from_this(), std::move(stream)),
                 [self = shared_from_this()](std::exception_ptr error) {
                   if (is_illegal_transition(error)) self->close_now();
                 });
}

void Http2Session::run_waiting_handlers() {
  while (!closed_ && handlers_running_ < limits::http2_max_handlers_per_connection &&
         !waiting_streams_.empty()) {
    std::shared_ptr<Stream> next = std::move(waiting_streams_.front());
    waiting_streams_.pop_front();
    next->waiting = false;
    // A stream reset while it waited (its body deadline passed) gets no handler.
    if (!next->exchange.in_progress()) {
      --streams_in_process_;
      continue;
    }
    run_handler(std::move(next));
  }
}

void Http2Session::on_data(std::int32_t stream_id, std::string_view data) {
  Stream* stream = find(stream_id);
  if (stream == nullptr || !stream->keep_data(data)) {
    codec_->consume(stream_id, data.size());
  }
}

void Http2Session::on_end_of_body(std::int32_t stream_id) {
  if (Stream* stream = find(stream_id)) {
    stream->end_stream_received();
    stream->wake.notify();
  }
}

void Http2Session::on_stream_close(std::int32_t stream_id) {
  const auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  // First the checked transition: should it fail, the stream is still there for the
  // connection's end to wake.
  it->second->close();
  const std::shared_ptr<Stream> stream = std::move(it->second);
  streams_.erase(it);
  if (last_found_ == stream.get()) last_found_ = nullptr;
  report_stream(*stream);
  // A running handler still reads the head; it is dropped when the handler ends.
  if (!stream->handling) drop_head(*stream);
  if (streams_.empty()) idle_since_ = Clock::now();
  if (stream->waiting) {
    // Its handler never ran: it no longer waits for a turn.
    stream->waiting = false;
    std::erase(waiting_streams_, stream);
    --streams_in_process_;
  }
  // The client has gone from this stream: what the response body waits for is not wanted.
  stream->exchange.abandon(http::Exchange::Ending::client_left);
  // Bytes the application never took still count against the connection window.
  if (stream->unconsumed > 0) {
    codec_->consume_connection(stream->unconsumed);
    stream->unconsumed = 0;
  }
  stream->wake.notify();
}

void Http2Session::on_response_sent(std::int32_t stream_id) {
  // The response is complete while the client is still sending: the stream is ended, so
  // that a client cannot keep finished streams open without limit.
  Stream* stream = find(stream_id);
  if (stream == nullptr) return;
  if (stream->exchange.phase() == http::Exchange::Phase::responding) {
    stream->exchange.advance(http::Exchange::Phase::finished);
  }
  if (stream->state() == StreamState::open) reset_stream(*stream, ErrorCode::no_error);
}

void Http2Session::on_head_not_sent(std::int32_t stream_id) {
  if (Stream* stream = find(stream_id)) reset_stream(*stream, ErrorCode::internal_error);
}

void Http2Session::on_settings() {
  if (settings_received_) return;
  settings_received_ = true;
  time_wake_.notify();
}

void Http2Session::on_ping_ack(std::span<const std::uint8_t, 8> payload) {
  if (std::ranges::equal(payload, drain_ping_payload)) {
    send_final_goaway();
    return;
  }
  if (!ping_outstanding_) return;
  ping_outstanding_ = false;
  next_ping_ = Clock::now() + limits::http2_ping_interval;
  time_wake_.notify();
}

void Http2Session::consume(Stream& stream, std::size_t bytes) {
  bytes = std::min(bytes, stream.unconsumed);
  if (bytes == 0 || closed_) return;
  stream.unconsumed -= bytes;
  codec_->consume(stream.id, bytes);
  wake_writer();  // a WINDOW_UPDATE may be due
}

void Http2Session::reset_stream(Stream& stream, ErrorCode error_code) {
  if (stream.is_reset() || stream.is_closed() || closed_) return;
  const auto code = static_cast<std::uint32_t>(error_code);
  stream.reset_sent(code);
  codec_->submit_reset(stream.id, code);
  stream.exchange.abandon(http::Exchange::Ending::reset);
  stream.wake.notify();
  wake_writer();
}

bool Http2Session::receive(std::span<const std::uint8_t> input) {
  if (const std::optional<std::uint32_t> goaway = codec_->receive(input)) {
    begin_close(*goaway);
    return false;
  }
  return true;
}

void Http2Session::discard_body(Stream& stream) {
  stream.discard_body();
  consume(stream, stream.unconsumed);
}

awaitable<void> Http2Session::serve_stream(std::shared_ptr<Http2Session> self,
                                           std::shared_ptr<Stream> stream) {
  Http2Session& session = *self;
  // A stream whose handler ends without an answer (an exception) is reset, not left open.
  struct Done {
    Http2Session& session;
    Stream& stream;
    bool answered = false;
    ~Done() {
      --session.streams_in_process_;
      --session.handlers_running_;
      stream.handling = false;
      if (stream.is_closed()) session.drop_head(stream);
      if (!answered) session.reset_stream(stream, ErrorCode::internal_error);
      session.run_waiting_handlers();
    }
  } done{session, *stream};
  // Runs after the engine call that saw the request has returned.
  co_await asio::post(session.transport_->socket().get_executor(), use_awaitable);

  StreamBody body(session, *stream);
  http::Response response = co_await session.handler_.handle(stream->head, body);
  done.answered = true;
  stream->exchange.answer(response.status, std::move(response.provenance));
  // The client is gone or the stream was reset: dropping the response releases its body.
  if (session.closed_ || stream->is_closed() || stream->is_reset()) {
    session.report_stream(*stream);
    co_return;
  }
  session.discard_body(*stream);
  const BodyKind kind = session.submit_response(*stream, response);
  session.wake_writer();
  if (kind == BodyKind::streamed) {
    co_await session.pump_body(*stream, *std::get<http::StreamedBody>(response.body));
  }
}

BodyKind Http2Session::submit_response(Stream& stream, http::Response& response) {
  stream.response_plan =
      plan_response(response, stream.head.method == "HEAD", http::http_date_now());
  const ResponsePlan& plan = stream.response_plan;
  switch (plan.body) {
    case BodyKind::none:
      break;
    case BodyKind::fixed:
      stream.fixed_body = std::move(std::get<std::string>(response.body));
      stream.piece = stream.fixed_body;
      stream.response_ended = true;
      if (!stream.piece.empty()) stream.data_rate.start(Clock::now());
      break;
    case BodyKind::streamed:
      if (std::get<http::StreamedBody>(response.body) == nullptr) return BodyKind::none;
      stream.piece_wanted = true;
      break;
  }
  if (!codec_->submit_response(stream.id, plan.fields,
                               plan.body == BodyKind::none ? nullptr : &stream)) {
    reset_stream(stream, ErrorCode::internal_error);
    return BodyKind::none;
  }
  return plan.body;
}

awaitable<void> Http2Session::pump_body(Stream& stream, http::BodyStream& body) {
  // While the body is pulled, the end of the stream or of the connection abandons it.
  struct Pumping {
    Stream& stream;
    ~Pumping() { stream.exchange.pump(nullptr); }
  } pumping{stream};
  stream.exchange.pump(&body);
  // One piece at a time: the next chunk is pulled only once the data source has sent the
  // whole of the last one, so the upstream is read as fast as this client takes the data.
  for (;;) {
    while (!stream.piece_wanted && !stream.is_closed() && !stream.is_reset() && !closed_) {
      co_await stream.wake.wait();
    }
    if (stream.is_closed() || stream.is_reset() || closed_) co_return;
    stream.piece = {};
    stream.piece_offset = 0;
    const http::BodyChunk chunk = co_await body.next();
    if (stream.is_closed() || stream.is_reset() || closed_) co_return;
    switch (chunk.kind) {
      case http::BodyChunk::Kind::data:
        if (chunk.bytes.empty()) continue;
        stream.piece = chunk.bytes;
        stream.data_rate.start(Clock::now());
        break;
      case http::BodyChunk::Kind::end:
        stream.response_ended = true;
        break;
      case http::BodyChunk::Kind::error:
        // The body broke off: only this stream ends, and the client sees it cancelled.
        stream.exchange.pump(nullptr);
        reset_stream(stream, ErrorCode::cancel);
        co_return;
    }
    stream.piece_wanted = false;
    codec_->resume_data(stream.id);
    wake_writer();
    if (stream.response_ended) co_return;
  }
}

}  // namespace stavora::http2
