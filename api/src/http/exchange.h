// One request's exchange, the same for both front ends: its phase from the complete head to
// the report, its deadlines named by phase and counted from its start, its tally and record
// for the observer, the response body being pulled, and the one `abandon()` that a client
// leaving, a reset stream and a passed deadline all call. A front end keeps only what its
// protocol alone knows (HTTP/1.x framing and parking; HTTP/2 frames, flow control, GOAWAY).
//
// Threads: used on the worker thread of its connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "http/body_stream.h"
#include "http/request_head.h"
#include "http/request_observer.h"
#include "http/response.h"

namespace stavora::http {

// A move the phases do not allow: a fault of the front end that made it.
class IllegalPhaseMove final : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class Exchange {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Phase : std::uint8_t {
    idle,        // no request in progress (an HTTP/1.x connection between requests)
    receiving,   // the head is complete; its body may still come, no handler runs yet
    handling,    // the application runs
    responding,  // the application has answered; the answer goes out
    finished,    // the answer has gone out whole
    abandoned,   // ended before the answer went out whole
  };
  // Why an exchange was abandoned.
  enum class Ending : std::uint8_t { none, client_left, reset, deadline, broken };

  // A request whose head is complete. With an observer the tally starts now (a clock
  // reading); without one, the start is read when first asked for.
  void begin(bool observed);
  // Moves to `next`. A move the phases do not allow is a fault of the front end: it throws,
  // which ends the connection and nothing else.
  void advance(Phase next);
  Phase phase() const noexcept { return phase_; }
  bool in_progress() const noexcept {
    return phase_ != Phase::idle && phase_ != Phase::finished && phase_ != Phase::abandoned;
  }

  // When the head was complete (or, unobserved, when first asked: a body that comes with its
  // head never asks), and the deadlines that count from there.
  Clock::time_point started();
  Clock::time_point body_deadline();

  RequestTally& tally() noexcept { return tally_; }

  // The answer, kept for the record: the exchange now responds. An answer not yet sent may
  // be replaced by another.
  void answer(unsigned status, Provenance provenance);
  unsigned status() const noexcept { return status_; }
  bool answered() const noexcept { return status_ != 0; }
  Provenance& provenance() noexcept { return provenance_; }

  // The response body being pulled while it is; null otherwise.
  void pump(BodyStream* body) noexcept { pumping_ = body; }
  BodyStream* pumping() const noexcept { return pumping_; }

  // Ends the exchange before its answer went out whole, and lets go of the response body
  // being pulled (its upstream connection is closed, never reused). Later calls keep the
  // first reason; an exchange that is idle or has finished is left as it is.
  void abandon(Ending why) noexcept;
  Ending ending() const noexcept { return ending_; }

  // The record of the finished or abandoned exchange, handed to `observer` (once). A
  // client that left is reported with the failure `client_closed`; `bytes_sent` is what the
  // client took. `head` may be null (bytes that never made a head).
  void report(RequestObserver& observer, Protocol protocol, const ConnectionInfo& info,
              const RequestHead* head, std::uint64_t bytes_sent,
              std::string_view authority = {});

  // Back to idle for the next request on the connection.
  void reset() noexcept;

 private:
  Phase phase_ = Phase::idle;
  Ending ending_ = Ending::none;
  bool reported_ = false;
  unsigned status_ = 0;
  Clock::time_point started_{};
  BodyStream* pumping_ = nullptr;
  RequestTally tally_;
  Provenance provenance_;
};

std::string_view phase_name(Exchange::Phase phase) noexcept;

}  // namespace stavora::http
