// Parses a fuzzed command line: the input split at zero bytes into arguments after the
// program name, with and without colour. The words are raw bytes, not necessarily UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "main/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argv{stavora::main::program_name};
  while (!rest.empty() && argv.size() < 64) {
    const std::size_t end = rest.find('\0');
    argv.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  for (const bool colour : {false, true}) {
    const auto parsed = stavora::main::parse_command_line(argv, colour);
    if (const auto* exit = std::get_if<stavora::main::CommandLineExit>(&parsed)) {
      (void)exit->out.size();
    }
  }
  return 0;
}
