// Encodes the header blocks of a run of proxied responses, as one connection sends them,
// with our HPACK encoder or with libnghttp2's deflater, so that callgrind can count the
// instructions of the encoding alone:
//
//   valgrind --tool=callgrind --toggle-collect='encode_with_*' --callgrind-out-file=/dev/null
//       build/hpack_encoder_speed ours|nghttp2 [RESPONSES]
//
// Divide the instructions collected by RESPONSES (default 10000). It prints the bytes the
// blocks took. The responses are those of a JSON API behind the proxy: mostly 200, a body
// length and request id of their own, the upstream's date changing every 500 responses,
// and the same content type, server, vary and cache fields.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "http2/hpack_encoder.h"

namespace {

using stavora::http2::HpackEncoder;
using stavora::http2::PlannedField;

struct Response {
  std::vector<std::string> texts;  // name, value, name, value, ...
};

std::vector<Response> make_responses(std::size_t count) {
  std::vector<Response> responses;
  responses.reserve(count);
  std::uint64_t random = 88172645463325252ull;
  for (std::size_t i = 0; i < count; ++i) {
    random ^= random << 13;
    random ^= random >> 7;
    random ^= random << 17;
    const bool found = i % 20 != 0;
    char date[96];
    std::snprintf(date, sizeof date, "Fri, 18 Dec 2026 %02zu:%02zu:%02zu GMT", 4 + i / 1800000,
                  i / 30000 % 60, i / 500 % 60);
    char request_id[32];
    std::snprintf(request_id, sizeof request_id, "%016llx",
                  static_cast<unsigned long long>(random));
    Response response;
    response.texts = {":status",
                      found ? "200" : "404",
                      "content-length",
                      std::to_string(found ? 100 + random % 4000 : 9),
                      "content-type",
                      found ? "application/json" : "text/plain; charset=utf-8",
                      "date",
                      date,
                      "server",
                      "nginx/1.22.1",
                      "vary",
                      "accept-encoding",
                      "cache-control",
                      "no-store",
                      "x-request-id",
                      request_id};
    responses.push_back(std::move(response));
  }
  return responses;
}

[[gnu::noinline]] std::size_t encode_with_ours(const std::vector<std::vector<PlannedField>>& lists,
                                               std::vector<std::uint8_t>& out) {
  HpackEncoder encoder;
  std::size_t total = 0;
  for (const auto& fields : lists) {
    total += encoder.encode(fields, {out.data(), out.size()});
  }
  return total;
}

[[gnu::noinline]] std::size_t encode_with_nghttp2(const std::vector<std::vector<nghttp2_nv>>& lists,
                                                  std::vector<std::uint8_t>& out) {
  nghttp2_hd_deflater* deflater = nullptr;
  nghttp2_hd_deflate_new(&deflater, 4096);
  std::size_t total = 0;
  for (const auto& nva : lists) {
    const auto size = nghttp2_hd_deflate_hd(deflater, out.data(), out.size(), nva.data(), nva.size());
    if (size < 0) std::abort();
    total += static_cast<std::size_t>(size);
  }
  nghttp2_hd_deflate_del(deflater);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view which = argc > 1 ? argv[1] : "ours";
  const std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000;
  const std::vector<Response> responses = make_responses(count);
  std::vector<std::uint8_t> out(64 * 1024);
  std::size_t total = 0;
  if (which == "ours") {
    std::vector<std::vector<PlannedField>> lists;
    for (const Response& response : responses) {
      std::vector<PlannedField>& fields = lists.emplace_back();
      for (std::size_t i = 0; i < response.texts.size(); i += 2) {
        fields.push_back({response.texts[i], response.texts[i + 1]});
      }
    }
    total = encode_with_ours(lists, out);
  } else if (which == "nghttp2") {
    std::vector<std::vector<nghttp2_nv>> lists;
    for (const Response& response : responses) {
      std::vector<nghttp2_nv>& nva = lists.emplace_back();
      for (std::size_t i = 0; i < response.texts.size(); i += 2) {
        const std::string& name = response.texts[i];
        const std::string& value = response.texts[i + 1];
        nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                       reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                       name.size(), value.size(),
                       NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE});
      }
    }
    total = encode_with_nghttp2(lists, out);
  } else {
    std::fprintf(stderr, "usage: hpack_encoder_speed ours|nghttp2 [RESPONSES]\n");
    return 2;
  }
  std::printf("%s: %zu responses, %zu bytes of header blocks, %.1f per response\n",
              std::string(which).c_str(), count, total, static_cast<double>(total) / count);
  return 0;
}
