/*
 * Keeps the state of one request stream and carries body bytes both ways. Every state change after
 * construction goes through an `enter` overload, which looks the step up in a table and throws
 * when it is not there. Arriving DATA collects in `incoming`; a read moves it to `handed_out`, and
 * the next read gives those bytes back to flow control. For the response, the engine calls `pull`,
 * which copies from `piece` and sets `piece_wanted` when it runs out. Both directions share
 * `wake`, so a waiter must check its own condition again after waking.
 */
#include "http2/http2_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace stavora::http2 {

namespace {

template <typename State>
struct Transition {
  State from;
  State to;
};

// A state paired with itself is not listed either, so a second `close()` throws.
constexpr Transition<StreamState> stream_transitions[] = {
    // END_STREAM received.
    {StreamState::open, StreamState::half_closed_remote},
    // This server sends RST_STREAM.
    {StreamState::open, StreamState::reset},
    {StreamState::half_closed_remote, StreamState::reset},
    // The engine closes the stream: both sides have ended, either side reset it, or the
    // connection ends.
    {StreamState::open, StreamState::closed},
    {StreamState::half_closed_remote, StreamState::closed},
    {StreamState::reset, StreamState::closed},
};

// Nothing leads out of `failed` or `discarding`: `discard_body()` throws on a body in either
// state.
constexpr Transition<BodyState> body_transitions[] = {
    // END_STREAM received.
    {BodyState::receiving, BodyState::ended},
    // The stream is reset or closed before END_STREAM.
    {BodyState::receiving, BodyState::failed},
    // The body is not wanted: the request is refused or answered without it, or the
    // handler has answered.
    {BodyState::receiving, BodyState::discarding},
    {BodyState::ended, BodyState::discarding},
};

template <typename State, std::size_t N>
constexpr bool allowed(const Transition<State> (&table)[N], State from, State to) noexcept {
  return std::ranges::any_of(
      table, [&](const Transition<State>& entry) { return entry.from == from && entry.to == to; });
}

template <typename State>
[[noreturn]] void refuse(std::string_view what, State from, State to) {
  throw IllegalTransition(std::string("HTTP/2 ") + std::string(what) + " cannot go from " +
                          std::string(name_of(from)) + " to " + std::string(name_of(to)));
}

}  // namespace

std::string_view name_of(StreamState state) noexcept {
  switch (state) {
    case StreamState::open:
      return "open";
    case StreamState::half_closed_remote:
      return "half-closed (remote)";
    case StreamState::reset:
      return "reset";
    case StreamState::closed:
      return "closed";
  }
  return "unknown";
}

std::string_view name_of(BodyState state) noexcept {
  switch (state) {
    case BodyState::receiving:
      return "receiving";
    case BodyState::ended:
      return "ended";
    case BodyState::failed:
      return "failed";
    case BodyState::discarding:
      return "discarding";
  }
  return "unknown";
}

Stream::Stream(std::int32_t stream_id, const boost::asio::any_io_executor& executor)
    : id(stream_id), wake(executor) {
  head.headers.reserve(expected_request_fields);
}

void Stream::enter(StreamState next) {
  if (!allowed(stream_transitions, state_, next)) refuse("stream", state_, next);
  state_ = next;
}

void Stream::enter(BodyState next) {
  if (!allowed(body_transitions, body_state_, next)) refuse("request body", body_state_, next);
  body_state_ = next;
}

void Stream::fail_body_if_receiving() {
  // The check is needed because `ended` to `failed` is not in the table: closing a stream whose
  // body is whole would throw.
  if (body_state_ == BodyState::receiving) enter(BodyState::failed);
}

// Neither this nor `reset_sent` and `close` notifies `wake`; a waiting reader sees the new state
// only after a notify from elsewhere.
void Stream::end_stream_received() {
  if (state_ == StreamState::reset) return;
  enter(StreamState::half_closed_remote);
  // A body being discarded stays so; the stream's state tells that it has ended.
  if (body_state_ == BodyState::receiving) enter(BodyState::ended);
}

void Stream::reset_sent(std::uint32_t error_code) {
  enter(StreamState::reset);
  reset_error_ = error_code;
  fail_body_if_receiving();
}

void Stream::close() {
  enter(StreamState::closed);
  fail_body_if_receiving();
}

void Stream::discard_body() {
  enter(BodyState::discarding);
  // Swapping with a temporary releases the capacity, which `clear()` would keep. A chunk handed
  // out earlier is no longer valid after this.
  std::string().swap(incoming);
  std::string().swap(handed_out);
}

bool Stream::keep_data(std::string_view data) {
  if (body_state_ == BodyState::discarding) return false;
  incoming.append(data);
  unconsumed += data.size();
  exchange.tally().body_bytes_received += data.size();
  body_active = Clock::now();
  wake.notify();
  return true;
}

ResponseData::Pulled Stream::pull(std::span<std::uint8_t> buffer) {
  // With a 10-byte piece and a 4-byte buffer, three calls give 4, 4 and 2 bytes; the third also
  // reports the end or asks for the next piece.
  const std::size_t left = piece.size() - piece_offset;
  if (left > 0) {
    const std::size_t n = std::min(buffer.size(), left);
    std::memcpy(buffer.data(), piece.data() + piece_offset, n);
    piece_offset += n;
    exchange.tally().bytes_sent += n;
    const Clock::time_point now = Clock::now();
    data_rate.moved(n, now);
    bool end = false;
    if (piece_offset == piece.size()) {
      data_rate.stop(now);
      if (response_ended) {
        end = true;
      } else {
        piece_wanted = true;
        wake.notify();
      }
    }
    return {.length = n, .end = end};
  }
  // Reached when the end became known only after the last piece had gone out, or the piece is
  // empty: the end then carries no bytes.
  if (response_ended) return {.end = true};
  piece_wanted = true;
  wake.notify();
  return {.deferred = true};
}

boost::asio::awaitable<http::BodyChunk> StreamBody::read() {
  // What the last read handed out has been used: the client may send that much more.
  connection_.consume(stream_, stream_.handed_out.size());
  stream_.handed_out.clear();
  stream_.body_active = Clock::now();
  while (stream_.incoming.empty() && stream_.body_state() == BodyState::receiving &&
         !connection_.connection_closed()) {
    co_await stream_.wake.wait();
  }
  // Waiting bytes come before the state, so a failed body still yields what had arrived, and the
  // error follows on the next read.
  if (!stream_.incoming.empty()) {
    // New DATA goes to the other string, so the chunk stays valid while the application uses it.
    std::swap(stream_.handed_out, stream_.incoming);
    co_return http::BodyChunk::data({stream_.handed_out.data(), stream_.handed_out.size()});
  }
  co_return stream_.body_state() == BodyState::ended ? http::BodyChunk::end()
                                                      : http::BodyChunk::error();
}

}  // namespace stavora::http2
