// One client stream as our HTTP/2 engine (own_codec) keeps it: where it is in its life
// (RFC 9113 5.1: open, half-closed either way, closed once both ends are done or it is
// reset), its flow-control windows both ways, what its request body has brought against its
// content-length, and the response queued on it. The windows are also the connection's:
// a ReceiveWindow and a SendWindow each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "http2/frame.h"
#include "http2/response_plan.h"
#include "http2/server_codec.h"

namespace stavora::http2 {

// What this end lets the client send: the initial window (65,535, which this server keeps),
// less what has arrived, plus what the application has used and WINDOW_UPDATE has given
// back. A WINDOW_UPDATE is due once half the window is used, so a steady upload costs one
// per 32 KiB rather than one per DATA frame.
class ReceiveWindow {
 public:
  static constexpr std::int64_t initial = 65535;

  // A flow-controlled frame of `length` bytes arrives; false when it passes the window.
  bool receive(std::uint32_t length) noexcept {
    if (length > window_) return false;
    window_ -= length;
    return true;
  }
  // `bytes` of what arrived are used; true when a WINDOW_UPDATE is due. More than arrived
  // counts as what arrived, so the window never passes its initial size.
  bool consume(std::size_t bytes) noexcept {
    const std::int64_t outstanding = initial - window_ - used_;
    used_ += std::min<std::int64_t>(static_cast<std::int64_t>(std::min<std::size_t>(bytes, initial)),
                                    outstanding);
    return used_ >= initial / 2;
  }
  // The increment of the WINDOW_UPDATE that gives the used bytes back; 0 for none.
  std::uint32_t take_update() noexcept {
    const auto increment = static_cast<std::uint32_t>(used_);
    window_ += used_;
    used_ = 0;
    return increment;
  }
  std::int64_t window() const noexcept { return window_; }

 private:
  std::int64_t window_ = initial;
  std::int64_t used_ = 0;  // given back by the application, not yet announced
};

// What the client lets this end send: its initial window (its SETTINGS), changed by its
// WINDOW_UPDATE frames and later SETTINGS, less what was sent. It may go below zero when
// the client lowers its initial window (RFC 9113 6.9.2).
class SendWindow {
 public:
  explicit SendWindow(std::int64_t initial) noexcept : window_(initial) {}
  // False when the window would pass 2^31 - 1: a flow-control error.
  bool grow(std::int64_t increment) noexcept {
    if (window_ + increment > static_cast<std::int64_t>(max_window_size)) return false;
    window_ += increment;
    return true;
  }
  void spend(std::size_t bytes) noexcept { window_ -= static_cast<std::int64_t>(bytes); }
  std::int64_t available() const noexcept { return window_; }

 private:
  std::int64_t window_;
};

struct CodecStream {
  CodecStream(std::uint32_t stream_id, std::int64_t initial_send_window) noexcept
      : id(stream_id), send_window(initial_send_window) {}

  // Response data may go out now: the head is sent, data remains, nothing holds it back
  // but the connection's window.
  bool data_sendable() const noexcept {
    return head_sent && data != nullptr && !local_ended && !reset && !data_deferred &&
           send_window.available() > 0;
  }

  std::uint32_t id;

  // Its life.
  bool head_done = false;     // the request head is whole and was passed on
  bool remote_ended = false;  // END_STREAM received: half-closed (remote)
  bool local_ended = false;   // END_STREAM sent: half-closed (local)
  bool reset = false;         // our RST_STREAM is queued: nothing more goes either way

  // The request body.
  ReceiveWindow receive_window;
  bool window_update_queued = false;
  std::optional<std::uint64_t> content_length;
  std::uint64_t data_received = 0;

  // The response.
  SendWindow send_window;
  std::span<const PlannedField> head_fields;
  bool response_submitted = false;
  bool head_sent = false;
  ResponseData* data = nullptr;  // until its last piece is sent
  bool data_deferred = false;    // the source has nothing now: wait for resume_data()
  bool in_send_queue = false;
};

}  // namespace stavora::http2
