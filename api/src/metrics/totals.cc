#include "metrics/totals.h"

#include <numeric>
#include <string_view>

namespace stavora::metrics {

namespace {

template <typename Sums, typename Counters>
void add_each(Sums& sums, const Counters& counters) {
  for (std::size_t i = 0; i < sums.size(); ++i) sums[i] += counters[i].value();
}

void write_requests(Exposition& out, const Totals& totals) {
  constexpr std::string_view name = "stavora_requests_total";
  out.family(name, "counter", "Requests answered, by route group, method class and status class.");
  for (const auto& [group, by_method] : totals.requests) {
    for (std::size_t m = 0; m < method_classes.size(); ++m) {
      for (std::size_t s = 0; s < status_classes.size(); ++s) {
        if (by_method[m][s] == 0) continue;
        out.sample(name, {{"route_group", group}, {"method", method_classes[m]},
                          {"status_class", status_classes[s]}},
                   by_method[m][s]);
      }
    }
  }
}

void write_failures(Exposition& out, const Totals& totals) {
  constexpr std::string_view name = "stavora_request_failures_total";
  out.family(name, "counter", "Requests answered with a failure, by failure kind.");
  for (const auto& [kind, count] : totals.failures) out.sample(name, {{"kind", kind}}, count);

  constexpr std::string_view refusals = "stavora_request_body_refusals_total";
  out.family(refusals, "counter", "Request bodies refused: too large (413) or not decodable (400).");
  const auto count_of = [&](const char* kind) {
    const auto found = totals.failures.find(kind);
    return found == totals.failures.end() ? std::uint64_t{0} : found->second;
  };
  out.sample(refusals, {{"status", "413"}}, count_of("body_too_large"));
  out.sample(refusals, {{"status", "400"}}, count_of("body_undecodable"));
}

void write_duration(Exposition& out, const Totals& totals) {
  out.family("stavora_request_duration_seconds", "histogram",
             "Time from a complete request head until the response has gone out.");
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < duration_bucket_labels.size(); ++i) {
    cumulative += totals.duration_buckets[i];
    out.sample("stavora_request_duration_seconds_bucket", {{"le", duration_bucket_labels[i]}},
               cumulative);
  }
  cumulative += totals.duration_buckets.back();
  out.sample("stavora_request_duration_seconds_bucket", {{"le", "+Inf"}}, cumulative);
  out.sample("stavora_request_duration_seconds_sum", {},
             static_cast<double>(totals.duration_sum_ns) / 1e9);
  out.sample("stavora_request_duration_seconds_count", {}, cumulative);
}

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
  for (const auto& [upstream, count] : totals.upstreams) {
    out.sample(name, {{"upstream", upstream}, {"state", "in_use"}}, count.in_use);
    out.sample(name, {{"upstream", upstream}, {"state", "idle"}}, count.idle);
  }
}

}  // namespace

void Totals::add_counters(const WorkerCounters& worker) {
  for (std::size_t g = 0; g < worker.route_groups.indices(); ++g) {
    auto& sums = requests[std::string(worker.route_groups.name(g))];
    for (std::size_t m = 0; m < method_classes.size(); ++m) add_each(sums[m], worker.requests[g][m]);
  }
  for (std::size_t k = 0; k < worker.failure_kinds.indices(); ++k) {
    failures[std::string(worker.failure_kinds.name(k))] += worker.failures[k].value();
  }
  add_each(duration_buckets, worker.duration_buckets);
  duration_sum_ns += worker.duration_sum_ns.value();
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
    auto& sums = upstreams[std::string(names.name(u))];
    sums.in_use += worker.upstreams.cell_at(u).in_use.value();
    sums.idle += worker.upstreams.cell_at(u).idle.value();
  }
}

void write_families(Exposition& out, const Totals& totals) {
  write_requests(out, totals);
  write_failures(out, totals);
  write_duration(out, totals);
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
