// The process's metrics: the counter blocks of the running workers, the counters of the
// workers that have ended, further counters other parts of the program register, the build
// and the process's own facts. The scrape sums them into one exposition.
//
// Threads: a worker attaches and retires its block on its own thread, under the lock; the
// scrape renders under the same lock. Nothing here is touched on the request path, where a
// worker writes only its own block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_observer.h"
#include "metrics/totals.h"
#include "metrics/worker_counters.h"

namespace stavora::metrics {

// What a worker counts with: the observer its front ends report to, and the gauges its
// upstream connection pool keeps.
struct WorkerMetrics {
  std::unique_ptr<http::RequestObserver> observer;
  std::shared_ptr<UpstreamGauges> upstreams;
};

class MetricsRegistry : public std::enable_shared_from_this<MetricsRegistry> {
 public:
  // `version`: the program's, for the build information. `route_groups`: the groups whose
  // series are shown from start-up (with the group of requests no route took), each at zero
  // until counted; names that must outlive the registry.
  MetricsRegistry(std::string version, std::span<const std::string_view> route_groups);

  // On the worker's thread, as it builds its services. The block stays counted after the
  // worker has ended (its counters, not its gauges).
  WorkerMetrics attach_worker();

  // A counter read from elsewhere at each scrape; `name` should end in `_total`. Register
  // before the scrape listener starts.
  void add_counter_source(std::string name, std::string help, std::function<std::uint64_t()> read);

  // Any thread: every metric in the text exposition format.
  std::string render() const;

  // The observer's end: its counters join the totals of ended workers.
  void retire(const WorkerCounters& worker);

 private:
  struct CounterSource {
    std::string name;
    std::string help;
    std::function<std::uint64_t()> read;
  };

  const std::string version_;
  std::vector<std::string_view> route_groups_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<WorkerCounters>> running_;
  Totals retired_;
  std::vector<CounterSource> sources_;
};

}  // namespace stavora::metrics
