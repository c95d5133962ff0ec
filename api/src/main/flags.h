// The command line: reads the arguments into `Flags`, or into the text and exit status that
// end the process (help, version, usage errors). Pure, so the caller does the writing and exits.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace stavora::main {

inline constexpr const char* program_name = "stavora-api-new";

struct Flags {
  bool debug = false;    // log level DEBUG unless `trace`
  bool systemd = false;  // log lines without timestamp; the service manager adds its own
  bool trace = false;    // log level TRACE
};

// What the process writes and its exit status when the command line ends it early:
// `out` for standard output, `err` for standard error, each exactly as written.
struct CommandLineExit {
  int status = 0;
  std::string out;
  std::string err;
};

// `argv` includes argument zero and holds raw bytes, which need not be valid UTF-8.
// `colour` adds SGR colours to the error messages (never to help or version).
std::variant<Flags, CommandLineExit> parse_command_line(const std::vector<std::string>& argv,
                                                        bool colour);

// Error messages are coloured on a terminal unless TERM is exactly "dumb"; an unset TERM
// (`term_env` null) allows colour.
bool command_line_messages_use_colour(bool stderr_is_terminal, const char* term_env);

}  // namespace stavora::main
