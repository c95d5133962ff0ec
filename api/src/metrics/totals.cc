/*
 * Sums the counter blocks of several workers into one Totals and renders it as metric families. A
 * scrape fills the Totals first, through include_groups, add_counters and add_gauges in any order,
 * then passes it to write_families. Workers are merged by label name, since the same name may have
 * a different index in each of them. The add functions accumulate, so a worker given twice to one
 * Totals is counted twice.
 */
#include "metrics/totals.h"

#include <string_view>

namespace stavora::metrics {

namespace {

// Adds slot by slot over the length of the sums; the counters must have at least as many slots, in
// the same order. Each value is read on its own, so a worker still counting may be caught between
// two slots.
template <typename Sums, typename Counters>
void add_each(Sums& sums, const Counters& counters) {
  for (std::size_t i = 0; i < sums.size(); ++i) sums[i] += counters[i].value();
}

// Writes the full grid, zeros included: 9 method classes by 5 status classes make 45 series per
// route group. A series thus exists before its first request, and its first increase is visible to
// a rate.
void write_requests(Exposition& out, const Totals& totals) {
  constexpr std::string_view name = "stavora_requests_total";
  out.family(name, "counter", "Requests answered, by route group, method class and status class.");
  for (const auto& [group, sums] : totals.groups) {
    for (std::size_t m = 0; m < method_classes.size(); ++m) {
      for (std::size_t s = 0; s < status_classes.size(); ++s) {
        out.sample(name, {{"route_group", group}, {"method", method_classes[m]},
                          {"status_class", status_classes[s]}},
                   sums.requests[m][s]);
      }
    }
  }
}

void write_failures(Exposition& out, const Totals& totals) {
  constexpr std::string_view name = "stavora_request_failures_total";
  out.family(name, "counter", "Requests answered with a failure, by route group and failure kind.");
  for (const auto& [group, sums] : totals.groups) {
    // Stops before the last slot of failures, which has no name in failure_kinds and is handled
    // below.
    for (std::size_t k = 0; k < http::failure_kinds.size(); ++k) {
      out.sample(name, {{"route_group", group}, {"kind", http::failure_kinds[k]}}, sums.failures[k]);
    }
    // A kind outside the closed set would be a fault elsewhere; shown only if it happens.
    if (const std::uint64_t other = sums.failures.back(); other != 0) {
      out.sample(name, {{"route_group", group}, {"kind", overflow_label}}, other);
    }
  }
}

// A histogram family with one series per route group; `with_no_route` false leaves out the
// group of requests no route took.
void write_histogram(Exposition& out, std::string_view name, std::string_view help,
                     const Totals& totals, Totals::Histogram Totals::Group::*histogram,
                     bool with_no_route) {
  out.family(name, "histogram", help);
  const std::string bucket = std::string(name) + "_bucket";
  const std::string sum = std::string(name) + "_sum";
  const std::string count = std::string(name) + "_count";
  for (const auto& [group, sums] : totals.groups) {
    if (!with_no_route && group == no_route_group) continue;
    // The member pointer picks which of the group's two histograms to write, so both families
    // share this code.
    const Totals::Histogram& h = sums.*histogram;
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < duration_bucket_labels.size(); ++i) {
      // The stored buckets are separate counts, but the exposition format wants each to include
      // all smaller ones. Stored counts of 2, 3 and 1 come out as 2, 5 and 6.
      cumulative += h.buckets[i];
      out.sample(bucket, {{"route_group", group}, {"le", duration_bucket_labels[i]}}, cumulative);
    }
    // The last stored bucket holds what exceeded the largest bound and has no entry in
    // duration_bucket_labels. Adding it makes the running total the count of all observations.
    cumulative += h.buckets.back();
    out.sample(bucket, {{"route_group", group}, {"le", "+Inf"}}, cumulative);
    out.sample(sum, {{"route_group", group}}, static_cast<double>(h.sum_ns) / 1e9);
    // The count is the running total and not a counter of its own, so it equals the +Inf bucket
    // even when workers were observing during the summing.
    out.sample(count, {{"route_group", group}}, cumulative);
  }
}

// A template because byte totals are unsigned and connection gauges signed. The values must be
// indexed in the order of protocol_labels.
template <typename Values>
void write_by_protocol(Exposition& out, std::string_view name, std::string_view type,
                       std::string_view help, const Values& values) {
  out.family(name, type, help);
  for (std::size_t p = 0; p < protocol_labels.size(); ++p) {
    out.sample(name, {{"protocol", protocol_labels[p]}}, values[p]);
  }
}

void write_tls(Exposition& out, const Totals& totals) {
  const auto counter = [&](std::string_view name, std::string_view help, std::uint64_t value) {
    out.family(name, "counter", help);
    out.sample(name, {}, value);
  };
  counter("stavora_tls_handshakes_total", "TLS handshakes completed.", totals.tls_handshakes);
  counter("stavora_tls_handshake_failures_total", "TLS handshakes failed or timed out.",
          totals.tls_handshake_failures);
  counter("stavora_tls_resumptions_total", "TLS handshakes completed by resuming a session.",
          totals.tls_resumptions);
}

void write_upstreams(Exposition& out, const Totals& totals) {
  constexpr std::string_view name = "stavora_upstream_connections";
  out.family(name, "gauge", "Upstream connections, in use or idle in the pools, by upstream.");
  // Both states are written for an upstream, zeros included, so a drained pool shows 0 instead of
  // vanishing.
  for (const auto& [upstream, count] : totals.upstreams) {
    out.sample(name, {{"upstream", upstream}, {"state", "in_use"}}, count.in_use);
    out.sample(name, {{"upstream", upstream}, {"state", "idle"}}, count.idle);
  }
}

}  // namespace

void Totals::Histogram::add(const DurationHistogram& worker) {
  add_each(buckets, worker.buckets);
  // Kept in whole nanoseconds while summing; the division to seconds happens once, when written.
  sum_ns += worker.sum_ns.value();
}

void Totals::include_groups(std::span<const std::string_view> names) {
  // Leaves a group that is already there untouched, so calling this after add_counters loses no
  // counts.
  for (const std::string_view name : names) groups.try_emplace(std::string(name));
}

void Totals::add_counters(const WorkerCounters& worker) {
  for (std::size_t g = 0; g < worker.route_groups.indices(); ++g) {
    const std::string_view name = worker.route_groups.name(g);
    auto found = groups.find(name);
    // Builds a string only for a group not seen yet; the map's transparent comparison lets the
    // lookup above use the view itself.
    if (found == groups.end()) found = groups.try_emplace(std::string(name)).first;
    Group& sums = found->second;
    for (std::size_t m = 0; m < method_classes.size(); ++m) add_each(sums.requests[m], worker.requests[g][m]);
    add_each(sums.failures, worker.failures[g]);
    sums.duration.add(worker.durations[g]);
    sums.upstream_head.add(worker.upstream_heads[g]);
  }
  add_each(body_bytes_received, worker.body_bytes_received);
  add_each(bytes_sent, worker.bytes_sent);
  tls_handshakes += worker.tls_handshakes.value();
  tls_handshake_failures += worker.tls_handshake_failures.value();
  tls_resumptions += worker.tls_resumptions.value();
}

void Totals::add_gauges(const WorkerCounters& worker) {
  add_each(open_connections, worker.open_connections);
  const auto& names = worker.upstreams.names();
  for (std::size_t u = 0; u < names.indices(); ++u) {
    // Creates the upstream at zero on first sight; later workers with the same upstream add to it.
    // Two workers with 3 and 2 in use show 5.
    auto& sums = upstreams[std::string(names.name(u))];
    sums.in_use += worker.upstreams.cell_at(u).in_use.value();
    sums.idle += worker.upstreams.cell_at(u).idle.value();
  }
}

// Writes one family after another, because the text format wants all samples of a family together.
// The upstream head histogram leaves out the group of unrouted requests, which have no upstream to
// wait for.
void write_families(Exposition& out, const Totals& totals) {
  write_requests(out, totals);
  write_failures(out, totals);
  write_histogram(out, "stavora_request_duration_seconds",
                  "Time from a complete request head until the response has gone out, by route group.",
                  totals, &Totals::Group::duration, true);
  write_histogram(out, "stavora_upstream_response_head_seconds",
                  "Time from sending a request upstream until its response head was read, by route group.",
                  totals, &Totals::Group::upstream_head, false);
  write_by_protocol(out, "stavora_request_body_bytes_received_total", "counter",
                    "Request body bytes received from clients, as framed.", totals.body_bytes_received);
  write_by_protocol(out, "stavora_response_bytes_sent_total", "counter",
                    "Response bytes sent to clients.", totals.bytes_sent);
  write_by_protocol(out, "stavora_downstream_connections", "gauge",
                    "Open client connections, by protocol.", totals.open_connections);
  write_tls(out, totals);
  write_upstreams(out, totals);
}

}  // namespace stavora::metrics
