// The exposition as the scrape renders it from several workers' counters: label values and
// help texts escaped, every series of a closed label set there at zero from the start,
// workers summed by label name whatever order each saw them in, counters of an ended worker
// kept and its gauges dropped, label sets bounded; and the listener's answers by path.
#include "metrics/metrics_registry.h"

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/failure_kinds.h"
#include "metrics/exposition.h"
#include "metrics/metrics_server.h"

namespace stavora::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The record keeps only a pointer to the provenance, so pass one that outlives the record. The
// tests use named locals for this; a temporary would be gone before a stored record was read.
http::RequestRecord record(const http::Provenance& provenance, std::string_view method, unsigned status) {
  http::RequestRecord r;
  r.provenance = &provenance;
  r.method = method;
  r.status = status;
  return r;
}

// Only the configured groups are listed. The registry adds "none" itself, which is why the
// zero-series test expects three route groups from these two.
const std::vector<std::string_view> known_groups = {"a", "b"};

std::shared_ptr<MetricsRegistry> make_registry() {
  return std::make_shared<MetricsRegistry>("9.8.7", known_groups);
}

TEST(Exposition, EscapesLabelValuesAndHelpTexts) {
  Exposition out;
  // The two escapings differ: a help text has its backslash and newline escaped but keeps its
  // quotes bare, while a label value has its quotes escaped too.
  out.family("m", "gauge", "a \\ help\nline \"quoted\"");
  out.sample("m", {{"l", "back\\slash \"quote\"\nline"}}, std::int64_t{-1});
  EXPECT_EQ(out.text(),
            "# HELP m a \\\\ help\\nline \"quoted\"\n"
            "# TYPE m gauge\n"
            "m{l=\"back\\\\slash \\\"quote\\\"\\nline\"} -1\n");
}

// Two workers count separately and the render adds them up. The route label must decide which
// counts belong together, since adding by the position in which each worker first saw a group
// would mix a with b.
TEST(MetricsRegistry, SumsWorkersByLabelAndKeepsCountersOfEndedWorkers) {
  auto registry = make_registry();
  WorkerMetrics first = registry->attach_worker();
  WorkerMetrics second = registry->attach_worker();
  // The third field is the failure kind: empty for a, so its requests count as no failure, and
  // "connect" for b, so both b requests show up in the failures series.
  const http::Provenance a{"a", "", ""};
  const http::Provenance b{"b", "", "connect"};
  // The workers meet the route groups in opposite orders.
  first.observer->request_finished(record(a, "GET", 200));
  first.observer->request_finished(record(b, "PATCH", 502));
  second.observer->request_finished(record(b, "PATCH", 503));
  // 200 from the first worker and 204 from the second share the class 2xx, giving the 2 expected
  // for GET on a; 502 and 503 meet in 5xx for b in the same way.
  second.observer->request_finished(record(a, "GET", 204));
  // A method outside the known set is counted as OTHER, which keeps clients from creating new
  // label values. This request still adds to a's duration count, making it 3 across all methods.
  second.observer->request_finished(record(a, "BREW", 100));
  second.observer->connection_opened(http::Protocol::http2);
  first.observer->connection_opened(http::Protocol::http2);

  std::string text = registry->render();
  EXPECT_THAT(text, HasSubstr("stavora_requests_total{route_group=\"a\",method=\"GET\",status_class=\"2xx\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("stavora_requests_total{route_group=\"b\",method=\"PATCH\",status_class=\"5xx\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("stavora_requests_total{route_group=\"a\",method=\"OTHER\",status_class=\"1xx\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("stavora_request_failures_total{route_group=\"b\",kind=\"connect\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("stavora_downstream_connections{protocol=\"http2\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("stavora_request_duration_seconds_count{route_group=\"a\"} 3\n"));

  // Destroying the observer is what ends the worker. Its counts stay in the totals, so 2 and 3 are
  // unchanged, but its open connection leaves the gauge, which falls from 2 to the 1 still held by
  // the first worker.
  second.observer.reset();  // the worker ends with its connection still counted open
  text = registry->render();
  EXPECT_THAT(text, HasSubstr("stavora_requests_total{route_group=\"a\",method=\"GET\",status_class=\"2xx\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("stavora_request_duration_seconds_count{route_group=\"a\"} 3\n"));
  EXPECT_THAT(text, HasSubstr("stavora_downstream_connections{protocol=\"http2\"} 1\n"));
}

// Builds an expected line from mixed literals, strings and views, which operator+ does not join
// directly. The parts need to live only until the call returns.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out.append(part);
  return out;
}

// A worker is attached but reports nothing, so every zero found here comes from series set up in
// advance and not from an event.
TEST(MetricsRegistry, SeriesOfClosedLabelSetsAreThereAtZeroBeforeTheirFirstEvent) {
  auto registry = make_registry();
  WorkerMetrics worker = registry->attach_worker();
  const std::string text = registry->render();
  for (std::string_view group : {"a", "b", "none"}) {
    const std::string route = joined({"route_group=\"", group, "\""});
    for (std::string_view method : method_classes) {
      for (std::string_view status : status_classes) {
        EXPECT_THAT(text, HasSubstr(joined({"stavora_requests_total{", route, ",method=\"", method,
                                            "\",status_class=\"", status, "\"} 0\n"})));
      }
    }
    for (std::string_view kind : http::failure_kinds) {
      EXPECT_THAT(text, HasSubstr(joined({"stavora_request_failures_total{", route, ",kind=\"", kind, "\"} 0\n"})));
    }
    // The +Inf bucket takes in every observation, so it has to agree with the count, here 0 for
    // both.
    EXPECT_THAT(text, HasSubstr(joined({"stavora_request_duration_seconds_bucket{", route, ",le=\"+Inf\"} 0\n"})));
    EXPECT_THAT(text, HasSubstr(joined({"stavora_request_duration_seconds_count{", route, "} 0\n"})));
  }
  // Only routed requests reach an upstream.
  EXPECT_THAT(text, HasSubstr("stavora_upstream_response_head_seconds_count{route_group=\"b\"} 0\n"));
  EXPECT_THAT(text, Not(HasSubstr("stavora_upstream_response_head_seconds_count{route_group=\"none\"}")));
  for (std::string_view protocol : protocol_labels) {
    EXPECT_THAT(text, HasSubstr(joined({"stavora_downstream_connections{protocol=\"", protocol, "\"} 0\n"})));
  }
  // The catch-all kind is the exception to the zero series: it appears once a kind outside the
  // list has been reported, as the next test does with "no_such_kind".
  EXPECT_THAT(text, Not(HasSubstr("kind=\"other\"")));
  EXPECT_THAT(text, HasSubstr("stavora_build_info{version=\"9.8.7\"} 1\n"));
  // The trailing space ends each name, so a longer name cannot match. The newline put in front
  // below ties the match to a sample line, because HELP and TYPE lines have the name after a
  // space. Values vary by process and are not checked.
  for (std::string_view name : {"process_cpu_seconds_total ", "process_start_time_seconds ",
                                "process_resident_memory_bytes ", "process_open_fds ", "process_max_fds "}) {
    EXPECT_THAT(text, HasSubstr(joined({"\n", name}))) << name;
  }
}

TEST(MetricsRegistry, FailuresDurationsAndUpstreamHeadsAreByRouteGroup) {
  using namespace std::chrono_literals;
  auto registry = make_registry();
  WorkerMetrics worker = registry->attach_worker();
  http::Provenance answered{"a", "http://up/x", ""};
  // 3 ms lies between the bucket bounds 0.0025 and 0.005, so the first stays at 0 and the second
  // becomes 1, with a sum of 0.003 seconds.
  answered.upstream_head = 3ms;
  // There is an upstream URL but no response head time, so b's head count stays 0 even though its
  // duration count reaches 2 with the unlisted failure below.
  http::Provenance refused{"b", "http://up/y", "connect"};
  // A kind missing from the closed list is counted under "other", so the request is not lost and
  // no new label value appears.
  const http::Provenance unlisted{"b", "", "no_such_kind"};
  worker.observer->request_finished(record(answered, "GET", 200));
  worker.observer->request_finished(record(refused, "GET", 400));
  worker.observer->request_finished(record(unlisted, "GET", 500));

  const std::string text = registry->render();
  EXPECT_THAT(text, HasSubstr("stavora_request_failures_total{route_group=\"b\",kind=\"connect\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("stavora_request_failures_total{route_group=\"a\",kind=\"connect\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("stavora_request_failures_total{route_group=\"b\",kind=\"other\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("stavora_upstream_response_head_seconds_bucket{route_group=\"a\",le=\"0.0025\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("stavora_upstream_response_head_seconds_bucket{route_group=\"a\",le=\"0.005\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("stavora_upstream_response_head_seconds_sum{route_group=\"a\"} 0.003\n"));
  EXPECT_THAT(text, HasSubstr("stavora_upstream_response_head_seconds_count{route_group=\"b\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("stavora_request_duration_seconds_count{route_group=\"b\"} 2\n"));
  // The body refusals are counted once, as failure kinds.
  EXPECT_THAT(text, Not(HasSubstr("stavora_request_body_refusals_total")));
}

TEST(ScrapeAnswer, HealthSaysWhetherTheProxyServesOrStops) {
  auto registry = make_registry();
  struct Case {
    std::string_view head;
    bool stopping;
    std::string_view answer;
  };
  // Answers are compared whole, so header order matters. The lengths count the final newline: 3
  // for "ok\n" and 9 for "stopping\n". HEAD announces the same 3 without sending the body. A query
  // is ignored when the path is matched, but a trailing slash makes it another path and gives 404.
  const Case cases[] = {
      {"GET /healthz HTTP/1.1\r\nHost: x", false,
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 3\r\n"
       "connection: close\r\n\r\nok\n"},
      {"GET /healthz?probe=1 HTTP/1.0", true,
       "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain; charset=utf-8\r\n"
       "content-length: 9\r\nconnection: close\r\n\r\nstopping\n"},
      {"HEAD /healthz HTTP/1.1", false,
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 3\r\n"
       "connection: close\r\n\r\n"},
      {"POST /healthz HTTP/1.1", false,
       "HTTP/1.1 405 Method Not Allowed\r\nallow: GET, HEAD\r\ncontent-length: 0\r\n"
       "connection: close\r\n\r\n"},
      {"GET /healthz/ HTTP/1.1", false,
       "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scrape_answer(c.head, true, *registry, c.stopping), c.answer) << c.head;
  }
  // The scrape goes on while the proxy stops.
  EXPECT_THAT(scrape_answer("GET /metrics HTTP/1.1", true, *registry, true), HasSubstr("200 OK"));
}

// The first 16 upstream names, h0 to h15, get labels of their own; h16 to h19 are counted together
// as "other". This keeps the number of series bounded however many upstreams are used.
TEST(MetricsRegistry, UpstreamsBeyondTheBoundShareOneLabel) {
  auto registry = make_registry();
  WorkerMetrics worker = registry->attach_worker();
  // Each use is given a raw pointer from the worker, so this vector is declared after it and is
  // destroyed first.
  std::vector<std::unique_ptr<UpstreamUse>> uses;
  for (int i = 0; i < 20; ++i) {
    std::string name = "h";
    name += std::to_string(i);
    name += ":80";
    uses.push_back(std::make_unique<UpstreamUse>(worker.upstreams.get(), name));
  }
  uses[0]->idle();
  // A use starts as in_use, and idle() moves it to the other state. h19 is one of the four sharing
  // "other", which therefore shows 3 in use and 1 idle.
  uses[19]->idle();
  const std::string text = registry->render();
  EXPECT_THAT(text, HasSubstr("{upstream=\"h0:80\",state=\"in_use\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("{upstream=\"h0:80\",state=\"idle\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("{upstream=\"h15:80\",state=\"in_use\"} 1\n"));
  EXPECT_THAT(text, Not(HasSubstr("h16:80")));
  EXPECT_THAT(text, HasSubstr("{upstream=\"other\",state=\"in_use\"} 3\n"));
  EXPECT_THAT(text, HasSubstr("{upstream=\"other\",state=\"idle\"} 1\n"));
  // Destroying the uses takes them out of the gauge, but the series is still rendered, at 0.
  uses.clear();
  EXPECT_THAT(registry->render(), HasSubstr("{upstream=\"other\",state=\"in_use\"} 0\n"));
}

}  // namespace
}  // namespace stavora::metrics
