#include "main/colour.h"

#include <cstddef>
#include <cstdlib>

namespace stavora::main {
namespace {

constexpr char escape = '\x1b';
constexpr char bell = '\x07';

bool set_and_not_empty(const std::optional<std::string>& value) {
  return value.has_value() && !value->empty();
}

// The length of the escape sequence starting at `pos` (text[pos] is ESC). A sequence cut
// off by the end of the text runs to the end; one broken off by a byte that cannot belong
// to it ends before that byte, which is kept.
std::size_t escape_length(std::string_view text, std::size_t pos) {
  std::size_t i = pos + 1;
  if (i >= text.size()) return 1;
  const auto kind = static_cast<unsigned char>(text[i++]);
  if (kind == '[') {
    // Parameter and intermediate bytes, then one final byte.
    for (; i < text.size(); ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte >= 0x40 && byte <= 0x7E) return i + 1 - pos;
      if (byte < 0x20 || byte > 0x3F) break;
    }
    return i - pos;
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    // String sequences end with BEL or with ST (ESC \). A line feed breaks one off, so an
    // unterminated sequence cannot swallow the end of a log line.
    for (; i < text.size(); ++i) {
      if (text[i] == '\n') break;
      if (text[i] == bell) return i + 1 - pos;
      if (text[i] == escape && i + 1 < text.size() && text[i + 1] == '\\') return i + 2 - pos;
    }
    return i - pos;
  }
  return kind >= 0x20 && kind <= 0x7E ? 2 : 1;
}

}  // namespace

ColourChoice decide_log_colour(const EnvironmentLookup& environment, bool stderr_is_terminal) {
  if (const auto style = environment(log_style_variable)) {
    if (*style == "always") return ColourChoice::Always;
    if (*style == "never") return ColourChoice::Never;
  }
  if (set_and_not_empty(environment("NO_COLOR"))) return ColourChoice::Never;
  if (set_and_not_empty(environment("CLICOLOR_FORCE"))) return ColourChoice::Always;
  const auto clicolor = environment("CLICOLOR");
  if (clicolor == "0") return ColourChoice::Never;
  if (!stderr_is_terminal) return ColourChoice::Never;
  const auto term = environment("TERM");
  if (term.has_value() && *term != "dumb") return ColourChoice::Always;
  if (clicolor.has_value()) return ColourChoice::Always;
  if (environment("CI").has_value()) return ColourChoice::Always;
  return ColourChoice::Never;
}

std::optional<std::string> process_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void strip_escape_sequences(std::string& text) {
  std::size_t out = 0;
  for (std::size_t in = 0; in < text.size();) {
    if (text[in] == escape) {
      in += escape_length(text, in);
    } else {
      text[out++] = text[in++];
    }
  }
  text.resize(out);
}

}  // namespace stavora::main
