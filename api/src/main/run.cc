/*
 * Takes the process from its arguments to its exit status. `run` ignores SIGPIPE, creates the
 * thread pool, parses the command line, installs the logger and then stays in `serve` until the
 * servers have stopped. The order matters: a bad thread setting ends the process even when only
 * help was asked for, and the logger is in place before `serve` logs. Once the pool exists, each
 * return from `run` shuts it down first.
 */
#include "main/run.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <boost/asio/thread_pool.hpp>

#include "common/utf8.h"
#include "main/flags.h"
#include "main/logger.h"
#include "main/startup.h"
#include "server/cpu_count.h"

namespace stavora::main {

namespace {

// The environment variable that sets the number of runtime threads.
constexpr const char* runtime_threads_variable = "STAVORA_RUNTIME_THREADS";

// Returned when the runtime cannot be set up; a failed `serve` gives 1, and the command line
// brings its own status.
constexpr int hard_stop_status = 101;

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(2, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_stdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(1, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int hard_stop(std::string_view message) {
  write_stderr(std::string("stavora-api-new: fatal: ").append(message).append("\n"));
  return hard_stop_status;
}

// The runtime's thread count: the setting when it is a positive integer, otherwise the
// usable processors. An invalid setting is reported.
std::expected<std::size_t, std::string> runtime_thread_count() {
  const char* setting = std::getenv(runtime_threads_variable);
  // At least one thread, even when the processor count is unknown or 0.
  if (setting == nullptr) return std::max<std::size_t>(1, server::usable_cpu_count().value_or(1));
  const std::string_view text(setting);
  std::size_t value = 0;
  bool valid = !text.empty() && common::is_valid_utf8(text);
  // The bound is tested before a digit is added, so `value` cannot overflow: "9999999" is
  // accepted, an eighth significant digit is not. "0" passes the loop and is refused after it.
  for (char c : text) {
    if (!valid) break;
    valid = c >= '0' && c <= '9' && value < 1'000'000;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  if (!valid || value == 0) {
    return std::unexpected(std::string(runtime_threads_variable) +
                           " must be a positive integer, got " +
                           common::quoted(common::to_valid_utf8_lossy(text)));
  }
  return value;
}

}  // namespace

int run(int argc, char** argv) {
  // Writes to a closed socket or pipe fail with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  const auto threads = runtime_thread_count();
  if (!threads) return hard_stop(threads.error());
  // Optional, so that the pool can be built inside the try block and live on after it.
  std::optional<boost::asio::thread_pool> runtime;
  try {
    runtime.emplace(*threads);
  } catch (const std::system_error& e) {
    return hard_stop("Failed building the Runtime: " + e.code().message() + " (os error " +
                     std::to_string(e.code().value()) + ")");
  }
  // `stop` comes first, since `join` alone would wait for all outstanding work to finish.
  const auto shut_down_runtime = [&runtime] {
    runtime->stop();
    runtime->join();
  };

  const std::vector<std::string> arguments(argv, argv + argc);
  auto parsed = parse_command_line(
      arguments, command_line_messages_use_colour(::isatty(2) == 1, std::getenv("TERM")));
  if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
    shut_down_runtime();
    write_stdout(exit->out);
    write_stderr(exit->err);
    return exit->status;
  }
  install_logger(std::get<Flags>(parsed));

  const auto outcome = serve(*runtime);
  // Only after `serve` returns, as the applications it creates are given this pool.
  shut_down_runtime();
  if (!outcome) {
    write_stderr("Error: " + outcome.error().rendering() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace stavora::main
