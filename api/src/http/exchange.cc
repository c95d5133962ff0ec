#include "http/exchange.h"

#include <stdexcept>
#include <string>

#include "http/limits.h"

namespace stavora::http {

namespace {

using Phase = Exchange::Phase;

// The moves the phases allow. An answer may go out without a handler (a head the front end
// refuses itself); any phase in progress may be abandoned; a finished or abandoned exchange
// only goes back to idle.
bool allowed(Phase from, Phase to) noexcept {
  switch (from) {
    case Phase::idle: return to == Phase::receiving;
    case Phase::receiving:
      return to == Phase::handling || to == Phase::responding || to == Phase::abandoned;
    case Phase::handling: return to == Phase::responding || to == Phase::abandoned;
    case Phase::responding: return to == Phase::finished || to == Phase::abandoned;
    case Phase::finished:
    case Phase::abandoned: return to == Phase::idle;
  }
  return false;
}

}  // namespace

std::string_view phase_name(Exchange::Phase phase) noexcept {
  switch (phase) {
    case Phase::idle: return "idle";
    case Phase::receiving: return "receiving";
    case Phase::handling: return "handling";
    case Phase::responding: return "responding";
    case Phase::finished: return "finished";
    case Phase::abandoned: return "abandoned";
  }
  return "?";
}

void Exchange::advance(Phase next) {
  if (!allowed(phase_, next)) {
    throw IllegalPhaseMove("request exchange moved from " + std::string(phase_name(phase_)) +
                           " to " + std::string(phase_name(next)));
  }
  phase_ = next;
}

void Exchange::begin(bool observed) {
  advance(Phase::receiving);
  ending_ = Ending::none;
  reported_ = false;
  status_ = 0;
  pumping_ = nullptr;
  provenance_ = {};
  if (observed) {
    tally_.start();
    started_ = tally_.started;
  } else {
    started_ = {};
  }
}

Exchange::Clock::time_point Exchange::started() {
  if (started_ == Clock::time_point{}) started_ = Clock::now();
  return started_;
}

Exchange::Clock::time_point Exchange::body_deadline() {
  return started() + limits::client_body_timeout;
}

void Exchange::answer(unsigned status, Provenance provenance) {
  status_ = status;
  provenance_ = std::move(provenance);
  // A later answer replaces one not yet sent (the time-out answer to a body that never
  // came, whatever the application made of it).
  if (phase_ != Phase::abandoned && phase_ != Phase::responding) advance(Phase::responding);
}

void Exchange::abandon(Ending why) noexcept {
  if (phase_ == Phase::idle || phase_ == Phase::finished) return;
  if (ending_ == Ending::none) ending_ = why;
  phase_ = Phase::abandoned;
  if (BodyStream* body = pumping_) {
    pumping_ = nullptr;
    body->abandon();
  }
}

void Exchange::report(RequestObserver& observer, Protocol protocol, const ConnectionInfo& info,
                      const RequestHead* head, std::uint64_t bytes_sent,
                      std::string_view authority) {
  if (reported_) return;
  reported_ = true;
  if (ending_ == Ending::client_left) provenance_.failure = client_closed_kind;
  RequestRecord record = tally_.record(protocol, &info.client, status_, &provenance_,
                                       phase_ == Phase::finished);
  record.bytes_sent = bytes_sent;
  record.tls_version = info.tls_version;
  if (head != nullptr) record.take_head(*head);
  if (!authority.empty()) record.authority = authority;
  observer.request_finished(record);
}

void Exchange::reset() noexcept {
  phase_ = Phase::idle;
  pumping_ = nullptr;
}

}  // namespace stavora::http
