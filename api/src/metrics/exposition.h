// The Prometheus text exposition format (version 0.0.4), written family by family: a HELP
// and a TYPE line, then the samples, with label values and help texts escaped.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace stavora::metrics {

inline constexpr std::string_view exposition_content_type = "text/plain; version=0.0.4; charset=utf-8";

class Exposition {
 public:
  using Label = std::pair<std::string_view, std::string_view>;

  // `type`: counter, gauge or histogram.
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::int64_t value);
  void sample(std::string_view name, std::initializer_list<Label> labels, double value);

  const std::string& text() const noexcept { return text_; }

 private:
  void sample_start(std::string_view name, std::initializer_list<Label> labels);

  std::string text_;
};

// A label value as written between its double quotes: backslash, double quote and line feed
// escaped with a backslash.
std::string escape_label_value(std::string_view value);

}  // namespace stavora::metrics
