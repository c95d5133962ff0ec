/*
 * Builds the metrics text by appending to one string that only grows. `family` writes the two
 * header lines and must come before that family's `sample` calls, since nothing here reorders or
 * checks them. Each `sample` overload lets `sample_start` write the name and labels, then adds the
 * value and ends the line.
 */
#include "metrics/exposition.h"

#include <charconv>
#include <string>

namespace stavora::metrics {

namespace {

// Help texts escape backslash and line feed; label values also the double quote.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string escape_label_value(std::string_view value) {
  std::string out;
  append_escaped(out, value, true);
  return out;
}

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
  text_.append("# HELP ").append(name).append(" ");
  // Help text is not enclosed in quotes, so a double quote in it stays as it is.
  append_escaped(text_, help, false);
  text_.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Exposition::sample_start(std::string_view name, std::initializer_list<Label> labels) {
  text_.append(name);
  if (labels.size() != 0) {
    // The first label is preceded by the opening brace and later ones by a comma, as in
    // {a="1",b="2"}. Without labels no braces are written.
    char separator = '{';
    for (const auto& [label, value] : labels) {
      text_.append(1, separator).append(label).append("=\"");
      append_escaped(text_, value, true);
      text_.append("\"");
      separator = ',';
    }
    text_.append("}");
  }
  text_.append(" ");
}

void Exposition::sample(std::string_view name, std::initializer_list<Label> labels,
                        std::uint64_t value) {
  sample_start(name, labels);
  text_.append(std::to_string(value)).append("\n");
}

void Exposition::sample(std::string_view name, std::initializer_list<Label> labels,
                        std::int64_t value) {
  sample_start(name, labels);
  text_.append(std::to_string(value)).append("\n");
}

void Exposition::sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  sample_start(name, labels);
  char buffer[32];
  // Gives the shortest digits that read back as the same double, independent of the locale, and 32
  // bytes hold any of them.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  text_.append(buffer, ec == std::errc() ? end : buffer).append("\n");
}

}  // namespace stavora::metrics
