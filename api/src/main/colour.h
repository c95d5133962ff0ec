// Whether log lines carry ANSI colours, decided once when the logger is built, and the
// clean-up that keeps escape sequences off a standard error that is not meant to get them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace stavora::main {

enum class ColourChoice { Always, Never };

// The environment variable that forces the choice: "always" or "never".
inline constexpr const char* log_style_variable = "STAVORA_LOG_STYLE";

// Looks up an environment variable; nullopt when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The style variable first, then the usual conventions: NO_COLOR, CLICOLOR_FORCE, CLICOLOR,
// whether standard error is a terminal, TERM, CI.
ColourChoice decide_log_colour(const EnvironmentLookup& environment, bool stderr_is_terminal);

// The process environment, for the logger's installation.
std::optional<std::string> process_environment(std::string_view name);

// Removes escape sequences (CSI such as "\x1b[31m", OSC up to BEL or ST, and two-byte ESC
// sequences) in place, so a line written without colour cannot drive the terminal either.
void strip_escape_sequences(std::string& text);

}  // namespace stavora::main
