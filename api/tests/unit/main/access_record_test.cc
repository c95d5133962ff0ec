#include "main/access_record.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "http/limits.h"
#include "metrics/worker_counters.h"

namespace stavora::main {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

constexpr std::chrono::system_clock::time_point december_15{1797362390123ms};  // 19:19:50.123Z

std::string escaped(std::string_view text) {
  std::string out;
  append_json_escaped(out, text);
  return out;
}

std::string record_line(const http::RequestRecord& record) {
  std::string out;
  append_access_record(out, record);
  return out;
}

TEST(AccessRecordTest, RoutedRequestInFull) {
  const tcp::endpoint client(boost::asio::ip::make_address("192.0.2.7"), 52144);
  http::Provenance provenance{"rest_v1", "http://app:pw@items:3006/v1/a@b", "", 1410999ns};
  http::RequestHead head;
  head.method = "POST";
  head.target = "/v1/a@b?token=secret";
  head.version = 20;
  head.headers.add("user-agent", "curl/7.88.1");
  head.headers.add("traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  head.headers.add("x-request-id", "req-1");
  head.headers.add("x-request-id", "req-2");
  head.headers.add("host", "api.example");
  http::RequestRecord record;
  record.protocol = http::Protocol::http2;
  record.client = &client;
  record.tls_version = "TLSv1.3";
  record.take_head(head);
  record.provenance = &provenance;
  record.status = 200;
  record.body_bytes_received = 17;
  record.bytes_sent = 512;
  record.started_at = december_15;
  record.duration = 1830499ns;
  EXPECT_EQ(record_line(record),
            R"({"time":"2026-12-15T19:19:50.123Z","client":"192.0.2.7","client_port":52144,)"
            R"("protocol":"http2","tls_version":"TLSv1.3","method":"POST",)"
            R"("authority":"api.example","path":"/v1/a@b","route":"rest_v1",)"
            R"("upstream":"http://items:3006/v1/a@b","status":200,"bytes_received":17,)"
            R"("bytes_sent":512,"duration_us":1830,"upstream_head_us":1410,"failure":null,)"
            R"("user_agent":"curl/7.88.1","request_id":"req-1"})"
            "\n");

  // Without x-request-id, the trace context stands for the request's id.
  http::RequestHead traced;
  traced.headers.add("traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  record.take_head(traced);
  EXPECT_EQ(record.request_id, "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
}

TEST(AccessRecordTest, WhatIsUnknownIsNull) {
  // Bytes that never made a head: no method, no path, no route, no upstream, plain.
  http::RequestRecord record;
  record.status = 400;
  record.started_at = december_15;
  EXPECT_EQ(record_line(record),
            R"({"time":"2026-12-15T19:19:50.123Z","client":null,"client_port":null,)"
            R"("protocol":"http1","tls_version":null,"method":null,"authority":null,)"
            R"("path":null,"route":null,"upstream":null,"status":400,"bytes_received":0,)"
            R"("bytes_sent":0,"duration_us":0,"upstream_head_us":null,"failure":null,)"
            R"("user_agent":null,"request_id":null})"
            "\n");

  const tcp::endpoint client(boost::asio::ip::make_address("2001:db8::1"), 443);
  http::Provenance failed{"grpc_user_v1", "http://users:3005/v1/Get", "timeout"};
  record.client = &client;
  record.provenance = &failed;
  const std::string line = record_line(record);
  EXPECT_NE(line.find(R"("client":"2001:db8::1","client_port":443,)"), std::string::npos);
  EXPECT_NE(line.find(R"("failure":"timeout",)"), std::string::npos);

  // HTTP/1.0 is not a protocol of its own: the connection's protocol is named.
  record.version = 10;
  record.protocol = http::Protocol::http1_tls;
  EXPECT_NE(record_line(record).find(R"("protocol":"http1_tls")"), std::string::npos);
}

TEST(AccessRecordTest, ProtocolsAreNamedAsInTheMetrics) {
  for (std::size_t i = 0; i < metrics::protocol_labels.size(); ++i) {
    EXPECT_EQ(http::protocol_name(static_cast<http::Protocol>(i)), metrics::protocol_labels[i]);
  }
}

TEST(AccessRecordTest, FieldsFromTheClientAreCutToTheirLimit) {
  const std::string long_text = "/v1/" + std::string(limits::access_log_max_field_bytes, 'a');
  http::RequestRecord record;
  record.method = long_text;
  record.target = long_text;
  record.authority = long_text;
  record.user_agent = long_text;
  record.request_id = long_text;
  const std::string kept = '"' + std::string(long_text, 0, limits::access_log_max_field_bytes) + '"';
  const std::string line = record_line(record);
  for (const char* field : {"method", "authority", "path", "user_agent", "request_id"}) {
    SCOPED_TRACE(field);
    EXPECT_NE(line.find(std::string("\"") + field + "\":" + kept), std::string::npos);
  }
}

TEST(AccessRecordTest, TheUpstreamIsCutToItsLimit) {
  const std::string long_path = "/v1/" + std::string(limits::access_log_max_field_bytes, 'a');
  const std::size_t kept = limits::access_log_max_field_bytes;
  http::RequestRecord record;
  // The upstream URL is cut after its userinfo has been left out, wherever the cut falls.
  const std::string host = "http://items:3006";
  const std::string long_host = "http://" + std::string(limits::access_log_max_field_bytes, 'h');
  const struct {
    std::string url;
    std::string logged;
  } cases[] = {
      {"http://u:p@items:3006" + long_path, (host + long_path).substr(0, kept)},
      {long_host + long_path, long_host.substr(0, kept)},
      {"http://u:p@" + long_host.substr(7) + long_path, long_host.substr(0, kept)},
  };
  for (const auto& c : cases) {
    http::Provenance provenance{"rest_v1", c.url, ""};
    record.provenance = &provenance;
    EXPECT_NE(record_line(record).find(R"("upstream":")" + c.logged + R"(",)"),
              std::string::npos);
  }
}

TEST(AccessRecordTest, EscapingKeepsEveryRecordOneLineOfJson) {
  struct Case {
    std::string_view raw;
    std::string_view json;
  };
  const Case cases[] = {
      {"/plain/path-._~%20", "/plain/path-._~%20"},
      {R"("quoted" \ back)", R"(\"quoted\" \\ back)"},
      {"line\nfeed\rtab\t", R"(line\nfeed\rtab\t)"},
      {std::string_view("\x00\x01\x1b[31m\x7f", 8), R"(\u0000\u0001\u001b[31m\u007f)"},
      // C1 controls escaped, other non-ASCII text kept as it is.
      {"\xc2\x85\xc2\x9f\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\\u0085\\u009f\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      // Bytes outside UTF-8 (stray, cut off, overlong, surrogate) each as the text \xHH.
      {"\xff\x80", R"(\\xFF\\x80)"},
      {"a\xe2\x82", R"(a\\xE2\\x82)"},
      {"\xc0\xaf", R"(\\xC0\\xAF)"},
      {"\xed\xa0\x80", R"(\\xED\\xA0\\x80)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(escaped(c.raw), c.json);
  }
}

TEST(AccessRecordTest, QueryAndUserinfoAreLeftOut) {
  EXPECT_EQ(path_of("/v1/items?token=x?y"), "/v1/items");
  EXPECT_EQ(path_of("/v1/items"), "/v1/items");
  EXPECT_EQ(path_of("?only"), "");
  EXPECT_EQ(path_of("http://user:secret@host/v1/items?token=x"), "/v1/items");
  EXPECT_EQ(path_of("*"), "*");

  struct Case {
    std::string_view url;
    std::string_view logged;
  };
  const Case cases[] = {
      {"http://items:3006/v1/x", "http://items:3006/v1/x"},
      {"http://user:pass@items:3006/v1/x", "http://items:3006/v1/x"},
      {"http://user@items/v1/x", "http://items/v1/x"},
      {"http://a@b:p@w@items", "http://items"},
      // An '@' after the authority belongs to the path.
      {"http://items/v1/a@b", "http://items/v1/a@b"},
      {"http://items?q=a@b", "http://items?q=a@b"},
      {"not a url @ all", "not a url @ all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const UrlWithoutUserinfo parts = url_without_userinfo(c.url);
    EXPECT_EQ(std::string(parts.before) + std::string(parts.after), c.logged);
  }
}

}  // namespace
}  // namespace stavora::main
