// One worker's counters: what its front ends report about requests, connections and TLS
// handshakes, and the use of its upstream connections. Written only on the worker's thread,
// read by the scrape; summed over all workers only when scraped.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "http/failure_kinds.h"
#include "http/request_observer.h"
#include "metrics/label_set.h"
#include "metrics/single_writer.h"

namespace stavora::metrics {

// The route group of a request no route took.
inline constexpr std::string_view no_route_group = "none";

// Method classes: the common methods by name, any other as OTHER, and "none" for bytes that
// never made a request head.
inline constexpr std::array<std::string_view, 9> method_classes = {
    "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "OTHER", "none"};
std::size_t method_class(std::string_view method) noexcept;

inline constexpr std::array<std::string_view, 5> status_classes = {"1xx", "2xx", "3xx", "4xx", "5xx"};
std::size_t status_class(unsigned status) noexcept;

inline constexpr std::array<std::string_view, 3> protocol_labels = {"http1", "http1_tls", "http2"};

// Upper bounds of the request duration buckets, in seconds as written and in nanoseconds;
// the last bucket (+Inf) takes the rest.
inline constexpr std::array<std::string_view, 15> duration_bucket_labels = {
    "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1",
    "0.25",   "0.5",   "1",      "2.5",   "5",    "10",    "30"};
inline constexpr std::array<std::int64_t, 15> duration_bucket_bounds_ns = {
    500'000,     1'000'000,     2'500'000,     5'000'000,     10'000'000,
    25'000'000,  50'000'000,    100'000'000,   250'000'000,   500'000'000,
    1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000, 30'000'000'000};
std::size_t duration_bucket(std::chrono::nanoseconds duration) noexcept;

// The upstream connections of one worker, by upstream (host:port): open and in use, or idle
// in the pool. At most `capacity` upstreams by name; the rest share the overflow label.
class UpstreamGauges {
 public:
  struct Cell {
    Gauge in_use;
    Gauge idle;
  };
  using Names = LabelSet<16>;

  Cell& cell(std::string_view upstream);
  const Names& names() const noexcept { return names_; }
  const Cell& cell_at(std::size_t index) const noexcept { return cells_[index]; }

 private:
  Names names_;
  std::array<Cell, Names::capacity + 1> cells_{};
};

// One upstream connection's place in the gauges, counted in use from its creation and idle
// while it waits in the pool. With no gauges it counts nothing.
class UpstreamUse {
 public:
  UpstreamUse(UpstreamGauges* gauges, std::string_view upstream);
  UpstreamUse(const UpstreamUse&) = delete;
  UpstreamUse& operator=(const UpstreamUse&) = delete;
  ~UpstreamUse();

  void idle() noexcept { move(true); }
  void busy() noexcept { move(false); }

 private:
  void move(bool idle) noexcept;

  UpstreamGauges::Cell* cell_ = nullptr;
  bool idle_ = false;
};

// A histogram over the request duration buckets: counts per bucket (the last one past the
// largest bound) and the sum of what was observed.
struct DurationHistogram {
  std::array<Counter, duration_bucket_bounds_ns.size() + 1> buckets{};
  Counter sum_ns;

  void observe(std::chrono::nanoseconds duration) noexcept;
};

struct WorkerCounters {
  // Seeded with the route groups the scrape exports from start-up; a group not among them
  // takes the next index, past `capacity` the overflow one.
  using RouteGroups = LabelSet<8>;
  static constexpr std::size_t group_slots = RouteGroups::capacity + 1;
  using StatusCounts = std::array<Counter, status_classes.size()>;
  // Failure kinds by their index in `http::failure_kinds`; a kind not listed there is
  // counted in the last slot, exported as `other`.
  using FailureCounts = std::array<Counter, http::failure_kinds.size() + 1>;

  explicit WorkerCounters(std::span<const std::string_view> known_route_groups = {});

  RouteGroups route_groups;
  std::array<std::array<StatusCounts, method_classes.size()>, group_slots> requests{};
  std::array<FailureCounts, group_slots> failures{};
  std::array<DurationHistogram, group_slots> durations{};
  std::array<DurationHistogram, group_slots> upstream_heads{};

  std::array<Counter, protocol_labels.size()> body_bytes_received{};
  std::array<Counter, protocol_labels.size()> bytes_sent{};
  std::array<Gauge, protocol_labels.size()> open_connections{};

  Counter tls_handshakes;
  Counter tls_handshake_failures;
  Counter tls_resumptions;

  UpstreamGauges upstreams;

  void count_request(const http::RequestRecord& record);
};

}  // namespace stavora::metrics
