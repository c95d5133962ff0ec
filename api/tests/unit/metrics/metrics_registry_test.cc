// The exposition as the scrape renders it from several workers' counters: label values and
// help texts escaped, workers summed by label name whatever order each saw them in, counters
// of an ended worker kept and its gauges dropped, label sets bounded.
#include "metrics/metrics_registry.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/exposition.h"

namespace stavora::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

http::RequestRecord record(const http::Provenance& provenance, std::string_view method, unsigned status) {
  http::RequestRecord r;
  r.provenance = &provenance;
  r.method = method;
  r.status = status;
  return r;
}

TEST(Exposition, EscapesLabelValuesAndHelpTexts) {
  Exposition out;
  out.family("m", "gauge", "a \\ help\nline \"quoted\"");
  out.sample("m", {{"l", "back\\slash \"quote\"\nline"}}, std::int64_t{-1});
  EXPECT_EQ(out.text(),
            "# HELP m a \\\\ help\\nline \"quoted\"\n"
            "# TYPE m gauge\n"
            "m{l=\"back\\\\slash \\\"quote\\\"\\nline\"} -1\n");
}

TEST(MetricsRegistry, SumsWorkersByLabelAndKeepsCountersOfEndedWorkers) {
  auto registry = std::make_shared<MetricsRegistry>();
  WorkerMetrics first = registry->attach_worker();
  WorkerMetrics second = registry->attach_worker();
  const http::Provenance a{"a", "", ""};
  const http::Provenance b{"b", "", "connect"};
  // The workers meet the route groups in opposite orders.
  first.observer->request_finished(record(a, "GET", 200));
  first.observer->request_finished(record(b, "PATCH", 502));
  second.observer->request_finished(record(b, "PATCH", 503));
  second.observer->request_finished(record(a, "GET", 204));
  second.observer->request_finished(record(a, "BREW", 100));
  second.observer->connection_opened(http::Protocol::http2);
  first.observer->connection_opened(http::Protocol::http2);

  std::string text = registry->render();
  EXPECT_THAT(text, HasSubstr("stavora_requests_total{route_group=\"a\",method=\"GET\",status_class=\"2xx\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("stavora_requests_total{route_group=\"b\",method=\"PATCH\",status_class=\"5xx\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("stavora_requests_total{route_group=\"a\",method=\"OTHER\",status_class=\"1xx\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("stavora_request_failures_total{kind=\"connect\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("stavora_downstream_connections{protocol=\"http2\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("stavora_request_duration_seconds_count 5\n"));

  second.observer.reset();  // the worker ends with its connection still counted open
  text = registry->render();
  EXPECT_THAT(text, HasSubstr("stavora_requests_total{route_group=\"a\",method=\"GET\",status_class=\"2xx\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("stavora_request_duration_seconds_count 5\n"));
  EXPECT_THAT(text, HasSubstr("stavora_downstream_connections{protocol=\"http2\"} 1\n"));
}

TEST(MetricsRegistry, UpstreamsBeyondTheBoundShareOneLabel) {
  auto registry = std::make_shared<MetricsRegistry>();
  WorkerMetrics worker = registry->attach_worker();
  std::vector<std::unique_ptr<UpstreamUse>> uses;
  for (int i = 0; i < 20; ++i) {
    std::string name = "h";
    name += std::to_string(i);
    name += ":80";
    uses.push_back(std::make_unique<UpstreamUse>(worker.upstreams.get(), name));
  }
  uses[0]->idle();
  uses[19]->idle();
  const std::string text = registry->render();
  EXPECT_THAT(text, HasSubstr("{upstream=\"h0:80\",state=\"in_use\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("{upstream=\"h0:80\",state=\"idle\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("{upstream=\"h15:80\",state=\"in_use\"} 1\n"));
  EXPECT_THAT(text, Not(HasSubstr("h16:80")));
  EXPECT_THAT(text, HasSubstr("{upstream=\"other\",state=\"in_use\"} 3\n"));
  EXPECT_THAT(text, HasSubstr("{upstream=\"other\",state=\"idle\"} 1\n"));
  uses.clear();
  EXPECT_THAT(registry->render(), HasSubstr("{upstream=\"other\",state=\"in_use\"} 0\n"));
}

}  // namespace
}  // namespace stavora::metrics
