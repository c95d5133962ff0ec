// Takes a request path as a client may send it through route matching and target
// building: both decodings must give valid UTF-8, and the upstream URL built from any
// remainder must stay below the upstream's "/v1/" with no query, fragment or dot segment,
// and its parts must be the ones the client reads from its text.
// The first byte picks the method.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/upstream_url.h"
#include "forward/target_url.h"
#include "http/path_decoding.h"
#include "common/utf8.h"
#include "routes/route_table.h"

namespace {

constexpr std::string_view methods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "get"};
constexpr std::string_view base = "http://127.0.0.1:3006/base";

void require(bool condition) {
  if (!condition) std::abort();
}

void check_target(std::string_view remainder) {
  const std::string target = stavora::forward::build_target_url(base, remainder);
  require(target.starts_with(base));
  const std::string_view path = std::string_view(target).substr(base.size());
  require(path.starts_with("/v1/"));
  require(path.find_first_of("?#") == std::string_view::npos);
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    require(segment != "." && segment != "..");
    start = end + 1;
  }
  for (const char c : path) require(static_cast<unsigned char>(c) > 0x20 && c != 0x7F && c >= 0);

  // The parts worked out from the base once are the parts the client reads from the text.
  static const stavora::forward::UpstreamBase read_base = stavora::forward::read_upstream_base(base);
  require(read_base.parts.has_value());
  const stavora::forward::UpstreamTarget built =
      stavora::forward::build_upstream_target(read_base, remainder);
  const auto parts = built.parts();
  require(built.url == target && parts.has_value());
  const auto read_again = stavora::client::parse_upstream_url(target);
  require(read_again.has_value());
  const auto& a = *parts->origin;
  const auto& b = *read_again->origin;
  require(a.scheme == b.scheme && a.host == b.host && a.host_address == b.host_address &&
          a.port == b.port && a.explicit_port == b.explicit_port && a.authority == b.authority);
  require(parts->path_and_query == read_again->path_and_query);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view method = methods[data[0] % std::size(methods)];
  const std::string_view raw_path(reinterpret_cast<const char*>(data) + 1, size - 1);

  require(stavora::common::is_valid_utf8(stavora::http::decode_path_for_matching(raw_path)));
  const std::string remainder = stavora::http::decode_remainder(raw_path);
  require(stavora::common::is_valid_utf8(remainder));
  check_target(remainder);
  check_target(raw_path);

  if (const auto match = stavora::routes::match_route(method, raw_path)) {
    require(match->group != nullptr);
    require(stavora::common::is_valid_utf8(match->remainder));
    check_target(match->remainder);
  }
  return 0;
}
