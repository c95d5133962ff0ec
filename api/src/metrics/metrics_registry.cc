/*
 * Keeps one counter block per running worker and sums them on demand. `attach_worker` lists a new
 * block and hands it out through a `CountingObserver`; the worker then counts into it without the
 * lock. Destroying the observer calls `retire`, which folds the counters into `retired_` and drops
 * the block from the list. `render` adds the running blocks to a copy of those totals and writes
 * everything as text.
 */
#include "metrics/metrics_registry.h"

#include <algorithm>

#include "metrics/process_facts.h"

namespace stavora::metrics {

namespace {

// Counts what one worker's front ends report, in that worker's block.
class CountingObserver final : public http::RequestObserver {
 public:
  CountingObserver(std::shared_ptr<MetricsRegistry> registry, std::shared_ptr<WorkerCounters> counters)
      : registry_(std::move(registry)), counters_(std::move(counters)) {}
  // `counters_` still holds the block here, so the reference stays valid while `retire` removes
  // the list's own pointer.
  ~CountingObserver() override { registry_->retire(*counters_); }

  void request_finished(const http::RequestRecord& record) noexcept override {
    counters_->count_request(record);
  }
  void connection_opened(http::Protocol protocol) noexcept override {
    counters_->open_connections[static_cast<std::size_t>(protocol)].add(1);
  }
  void connection_closed(http::Protocol protocol) noexcept override {
    counters_->open_connections[static_cast<std::size_t>(protocol)].add(-1);
  }
  void tls_handshake_finished(bool completed, bool resumed) noexcept override {
    (completed ? counters_->tls_handshakes : counters_->tls_handshake_failures).add(1);
    // A resumed handshake is counted here in addition to the completed ones, so resumptions are a
    // subset of them.
    if (completed && resumed) counters_->tls_resumptions.add(1);
  }

 private:
  std::shared_ptr<MetricsRegistry> registry_;
  std::shared_ptr<WorkerCounters> counters_;
};

}  // namespace

MetricsRegistry::MetricsRegistry(std::string version, std::span<const std::string_view> route_groups)
    : version_(std::move(version)), route_groups_(route_groups.begin(), route_groups.end()) {
  route_groups_.push_back(no_route_group);
}

// The registry must already be owned by a shared_ptr, or `shared_from_this` throws.
WorkerMetrics MetricsRegistry::attach_worker() {
  auto counters = std::make_shared<WorkerCounters>(route_groups_);
  {
    std::lock_guard lock(mutex_);
    running_.push_back(counters);
  }
  // The pool's gauges keep the whole block alive, however the worker takes its services
  // apart.
  std::shared_ptr<UpstreamGauges> upstreams(counters, &counters->upstreams);
  return {std::make_unique<CountingObserver>(shared_from_this(), std::move(counters)),
          std::move(upstreams)};
}

void MetricsRegistry::add_counter_source(std::string name, std::string help,
                                         std::function<std::uint64_t()> read) {
  std::lock_guard lock(mutex_);
  sources_.push_back({std::move(name), std::move(help), std::move(read)});
}

void MetricsRegistry::retire(const WorkerCounters& worker) {
  std::lock_guard lock(mutex_);
  // Adding and erasing happen under one lock, so a scrape finds the worker either running or
  // retired, never in both or neither, and its counters do not drop or double.
  retired_.add_counters(worker);
  std::erase_if(running_, [&](const auto& block) { return block.get() == &worker; });
}

std::string MetricsRegistry::render() const {
  Exposition out;
  std::lock_guard lock(mutex_);
  // A copy, so adding the live workers leaves the stored totals of ended ones unchanged for the
  // next scrape.
  Totals totals = retired_;
  totals.include_groups(route_groups_);
  for (const auto& worker : running_) {
    totals.add_counters(*worker);
    totals.add_gauges(*worker);
  }
  write_families(out, totals);
  for (const auto& source : sources_) {
    out.family(source.name, "counter", source.help);
    // `read` runs while the mutex is held, so a source must not call back into this registry: the
    // mutex is not recursive.
    out.sample(source.name, {}, source.read());
  }
  out.family("stavora_build_info", "gauge", "Always 1; the version of the running program as a label.");
  // The explicit type selects one `sample` overload; a plain 1 would be ambiguous among the three.
  out.sample("stavora_build_info", {{"version", version_}}, std::uint64_t{1});
  write_process_families(out);
  return out.text();
}

}  // namespace stavora::metrics
