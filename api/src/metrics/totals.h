// The counters of many workers summed by label, as a scrape shows them, and their rendering
// as metric families. Built on the scrape's thread from the workers' counter blocks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "metrics/exposition.h"
#include "metrics/worker_counters.h"

namespace stavora::metrics {

struct Totals {
  using StatusCounts = std::array<std::uint64_t, status_classes.size()>;
  struct Histogram {
    std::array<std::uint64_t, duration_bucket_bounds_ns.size() + 1> buckets{};
    std::uint64_t sum_ns = 0;
    void add(const DurationHistogram& worker);
  };
  // What the requests of one route group came to.
  struct Group {
    std::array<StatusCounts, method_classes.size()> requests{};
    std::array<std::uint64_t, http::failure_kinds.size() + 1> failures{};  // the last: other
    Histogram duration;
    Histogram upstream_head;
  };
  struct UpstreamCount {
    std::int64_t in_use = 0;
    std::int64_t idle = 0;
  };

  std::map<std::string, Group, std::less<>> groups;  // by route group
  std::array<std::uint64_t, protocol_labels.size()> body_bytes_received{};
  std::array<std::uint64_t, protocol_labels.size()> bytes_sent{};
  std::uint64_t tls_handshakes = 0;
  std::uint64_t tls_handshake_failures = 0;
  std::uint64_t tls_resumptions = 0;
  // Gauges: only of the workers that run.
  std::array<std::int64_t, protocol_labels.size()> open_connections{};
  std::map<std::string, UpstreamCount> upstreams;

  // The route groups shown from start-up, at zero until counted.
  void include_groups(std::span<const std::string_view> names);
  // Counters only: they outlive the worker that counted them; its gauges end with it.
  void add_counters(const WorkerCounters& worker);
  void add_gauges(const WorkerCounters& worker);
};

void write_families(Exposition& out, const Totals& totals);

}  // namespace stavora::metrics
