// Feeds an upstream's bytes to the response parser the way the HTTP client reads answers
// (reads of a fuzzed size into a buffer, interim (1xx) heads skipped, then the body piece by
// piece until its framing or the end of the connection ends it, answers one after another
// on a kept-alive connection), and the same bytes the same way to the Beast-based reference
// parser: every feed call must consume, produce and fail alike. The first byte picks the
// read size and whether the request was HEAD.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "client/reference_response_parser.h"
#include "client/response_parser.h"
#include "client/response_parser_run.h"
#include "received_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace stavora::client;
  if (size == 0) return 0;
  const bool bodiless = (data[0] & 1) != 0;
  const std::size_t read_size = (data[0] >> 1) == 0 ? size : (data[0] >> 1);
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t reads[] = {read_size};
  const auto mine = testing::run_parser<ResponseParser>(input, bodiless, reads);
  const auto reference =
      testing::run_parser<testing::ReferenceResponseParser>(input, bodiless, reads);
  stavora::fuzz::require(mine == reference);
  for (const auto& response : mine.responses) {
    if (response.error && !response.body_error) (void)ResponseParser::head_error(response.error);
  }
  return 0;
}
