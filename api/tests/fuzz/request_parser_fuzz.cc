// Feeds a client's bytes to the server's request parser the way an HTTP/1.x connection
// reads requests (reads of a fuzzed size into a buffer, the head until it is whole or
// refused, then the body piece by piece, requests one after another while the connection
// stays open), and the same bytes the same way to the Beast-based reference parser: every
// call must consume, produce and fail alike. Inputs with a folded line may differ where the
// unit tests allow it: up to the request with the fold both agree, and this parser refuses
// that one. The first byte picks the read size.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http1/reference_request_parser.h"
#include "http1/request_parser.h"
#include "http1/request_parser_run.h"
#include "received_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace stavora::http1;
  using stavora::fuzz::require;
  if (size == 0) return 0;
  const std::size_t read_size = data[0] == 0 ? size : data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t reads[] = {read_size};
  const auto mine = testing::run_requests<RequestParser>(input, reads);
  const auto reference = testing::run_requests<testing::ReferenceRequestParser>(input, reads);
  if (mine == reference) return 0;
  require(input.find("\n ") != std::string_view::npos ||
          input.find("\n\t") != std::string_view::npos);
  require(!mine.requests.empty() && mine.requests.back().refused());
  require(reference.requests.size() >= mine.requests.size());
  for (std::size_t i = 0; i + 1 < mine.requests.size(); ++i) {
    require(mine.requests[i] == reference.requests[i]);
  }
  return 0;
}
