// The counters of many workers summed by label, as a scrape shows them, and their rendering
// as metric families. Built on the scrape's thread from the workers' counter blocks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "metrics/exposition.h"
#include "metrics/worker_counters.h"

namespace stavora::metrics {

struct Totals {
  using StatusCounts = std::array<std::uint64_t, status_classes.size()>;
  struct UpstreamCount {
    std::int64_t in_use = 0;
    std::int64_t idle = 0;
  };

  std::map<std::string, std::array<StatusCounts, method_classes.size()>> requests;  // by route group
  std::map<std::string, std::uint64_t> failures;                                   // by kind
  std::array<std::uint64_t, duration_bucket_bounds_ns.size() + 1> duration_buckets{};
  std::uint64_t duration_sum_ns = 0;
  std::array<std::uint64_t, protocol_labels.size()> body_bytes_received{};
  std::array<std::uint64_t, protocol_labels.size()> bytes_sent{};
  std::uint64_t tls_handshakes = 0;
  std::uint64_t tls_handshake_failures = 0;
  std::uint64_t tls_resumptions = 0;
  // Gauges: only of the workers that run.
  std::array<std::int64_t, protocol_labels.size()> open_connections{};
  std::map<std::string, UpstreamCount> upstreams;

  // Counters only: they outlive the worker that counted them; its gauges end with it.
  void add_counters(const WorkerCounters& worker);
  void add_gauges(const WorkerCounters& worker);
};

void write_families(Exposition& out, const Totals& totals);

}  // namespace stavora::metrics
