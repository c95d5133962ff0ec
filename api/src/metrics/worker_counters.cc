/*
 * Sorts what a worker reports into fixed arrays of counters, so that a scrape can read them
 * without a lock. count_request turns a finished request's labels into indices and adds to the
 * matching slots, while UpstreamUse keeps the connection gauges in step with the life of one
 * connection. All adding belongs on the worker's thread.
 */
#include "metrics/worker_counters.h"

#include <algorithm>

namespace stavora::metrics {

std::size_t method_class(std::string_view method) noexcept {
  if (method.empty()) return method_classes.size() - 1;
  // Searches only the named methods: an unknown one ends at last_named, index 7, which is OTHER.
  // An empty one went to index 8 above.
  const auto last_named = method_classes.end() - 2;
  return static_cast<std::size_t>(std::find(method_classes.begin(), last_named, method) -
                                  method_classes.begin());
}

std::size_t status_class(unsigned status) noexcept {
  // 204 gives 2 and index 1; the clamp keeps 0 in the first class and 999 in the last, so the
  // index always fits.
  return std::clamp<unsigned>(status / 100, 1, status_classes.size()) - 1;
}

std::size_t duration_bucket(std::chrono::nanoseconds duration) noexcept {
  // Bounds are inclusive: exactly 1 ms gives index 1, one nanosecond more gives 2, and anything
  // over 30 s gives 15.
  const auto at = std::lower_bound(duration_bucket_bounds_ns.begin(),
                                   duration_bucket_bounds_ns.end(), duration.count());
  return static_cast<std::size_t>(at - duration_bucket_bounds_ns.begin());
}

UpstreamGauges::Cell& UpstreamGauges::cell(std::string_view upstream) {
  return cells_[names_.index_of(upstream)];
}

UpstreamUse::UpstreamUse(UpstreamGauges* gauges, std::string_view upstream) {
  if (gauges == nullptr) return;
  // Keeps a pointer into the gauges, which must therefore outlive this object.
  cell_ = &gauges->cell(upstream);
  cell_->in_use.add(1);
}

UpstreamUse::~UpstreamUse() {
  if (cell_ != nullptr) (idle_ ? cell_->idle : cell_->in_use).add(-1);
}

void UpstreamUse::move(bool idle) noexcept {
  // Repeating the current state must change nothing, or the connection would be counted twice.
  if (cell_ == nullptr || idle_ == idle) return;
  (idle_ ? cell_->idle : cell_->in_use).add(-1);
  idle_ = idle;
  (idle_ ? cell_->idle : cell_->in_use).add(1);
}

void DurationHistogram::observe(std::chrono::nanoseconds duration) noexcept {
  buckets[duration_bucket(duration)].add(1);
  // A negative duration adds 0; cast to unsigned it would add a huge number.
  sum_ns.add(static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0)));
}

WorkerCounters::WorkerCounters(std::span<const std::string_view> known_route_groups) {
  for (const std::string_view group : known_route_groups) route_groups.index_of(group);
}

void WorkerCounters::count_request(const http::RequestRecord& record) {
  std::string_view group;
  std::string_view failure;
  const http::Provenance* provenance = record.provenance;
  if (provenance != nullptr) {
    group = provenance->route_group;
    failure = provenance->failure;
  }
  const std::size_t route = route_groups.index_of(group.empty() ? no_route_group : group);
  requests[route][method_class(record.method)][status_class(record.status)].add(1);
  if (!failure.empty()) failures[route][http::failure_kind_index(failure)].add(1);

  durations[route].observe(std::chrono::duration_cast<std::chrono::nanoseconds>(record.duration));
  if (provenance != nullptr && provenance->upstream_head) {
    upstream_heads[route].observe(
        std::chrono::duration_cast<std::chrono::nanoseconds>(*provenance->upstream_head));
  }

  // The protocol's value is the index, unchecked, so its order must match protocol_labels.
  const auto protocol = static_cast<std::size_t>(record.protocol);
  body_bytes_received[protocol].add(record.body_bytes_received);
  bytes_sent[protocol].add(record.bytes_sent);
}

}  // namespace stavora::metrics
