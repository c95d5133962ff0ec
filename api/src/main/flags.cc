#include "main/flags.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/utf8.h"
#include "main/suggestion.h"

namespace stavora::main {

using common::append_utf8;
using common::decode_utf8_lossy;
using common::encode_utf8;
using common::is_valid_utf8;
namespace {

// The project's version, given to this file by the build.
constexpr const char* program_version = STAVORA_PROGRAM_VERSION;

// Every option the command line knows, in the order help lists them (alphabetical by long
// name, which is also the order the usage lists recognised flags in).
enum class Option : std::size_t { Debug, Help, Systemd, Trace, Version };
constexpr std::size_t option_count = 5;

struct OptionInfo {
  std::string_view long_name;
  char32_t short_name;
  std::string_view help;
};

constexpr std::array<OptionInfo, option_count> options = {{
    {"debug", U'd', ""},
    {"help", U'h', "Prints help information"},
    {"systemd", U's', ""},
    {"trace", U't', ""},
    {"version", U'V', "Prints version information"},
}};

// Suggestions are tried in this order; on equal scores the earlier one wins.
constexpr std::array<Option, option_count> suggestion_order = {
    Option::Debug, Option::Systemd, Option::Trace, Option::Help, Option::Version};

constexpr std::size_t index_of(Option option) { return static_cast<std::size_t>(option); }

constexpr std::string_view sgr_error = "\x1b[1;31m";
constexpr std::string_view sgr_warning = "\x1b[33m";
constexpr std::string_view sgr_good = "\x1b[32m";
constexpr std::string_view sgr_reset = "\x1b[0m";

std::optional<Option> find_long(std::string_view name) {
  for (std::size_t i = 0; i < option_count; ++i) {
    if (options[i].long_name == name) return static_cast<Option>(i);
  }
  return std::nullopt;
}

std::optional<Option> find_short(char32_t name) {
  for (std::size_t i = 0; i < option_count; ++i) {
    if (options[i].short_name == name) return static_cast<Option>(i);
  }
  return std::nullopt;
}

// The last normal component of argument zero, the way a path is split into components:
// empty parts and "." are skipped, so "/opt/bin/" ends in "bin", while "/", "" and a path
// ending in ".." have no file name. Falls back to the fixed name, as does invalid UTF-8.
std::string invoked_name(const std::vector<std::string>& argv) {
  if (argv.empty()) return program_name;
  const std::string_view path = argv.front();
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (last.empty() || last == ".." || !is_valid_utf8(last)) return program_name;
  return std::string(last);
}

class MessageWriter {
 public:
  explicit MessageWriter(bool colour) : colour_(colour) {}

  void styled(std::string_view style, std::string_view text) {
    if (colour_) text_ += style;
    text_ += text;
    if (colour_) text_ += sgr_reset;
  }
  void plain(std::string_view text) { text_ += text; }
  std::string take() { return std::move(text_); }

 private:
  bool colour_;
  std::string text_;
};

class Parser {
 public:
  Parser(const std::vector<std::string>& argv, bool colour)
      : argv_(argv), colour_(colour), name_(invoked_name(argv)) {}

  std::variant<Flags, CommandLineExit> run() {
    bool positional_only = false;
    for (std::size_t i = 1; i < argv_.size(); ++i) {
      const std::string_view word = argv_[i];
      std::optional<CommandLineExit> exit;
      if (!positional_only && word == "--") {
        positional_only = true;
      } else if (!positional_only && word.starts_with("--")) {
        exit = long_option(word.substr(2));
      } else if (!positional_only && word.size() > 1 && word.front() == '-') {
        exit = short_options(word.substr(1));
      } else {
        exit = unknown_argument(encode_utf8(decode_utf8_lossy(word)), std::nullopt);
      }
      if (exit) return *std::move(exit);
    }
    if (first_repeated_) return repeated_flag(*first_repeated_);
    return Flags{
        .debug = counts_[index_of(Option::Debug)] > 0,
        .systemd = counts_[index_of(Option::Systemd)] > 0,
        .trace = counts_[index_of(Option::Trace)] > 0,
    };
  }

 private:
  std::optional<CommandLineExit> long_option(std::string_view name) {
    if (const auto option = find_long(name)) return act(*option);
    const std::u32string typed = decode_utf8_lossy(name);
    std::array<std::string_view, option_count> candidates;
    for (std::size_t i = 0; i < option_count; ++i) {
      candidates[i] = options[index_of(suggestion_order[i])].long_name;
    }
    std::optional<Option> suggested;
    if (const auto best = best_suggestion(typed, candidates)) suggested = suggestion_order[*best];
    return unknown_argument("--" + encode_utf8(typed), suggested);
  }

  std::optional<CommandLineExit> short_options(std::string_view names) {
    for (const char32_t name : decode_utf8_lossy(names)) {
      const auto option = find_short(name);
      if (!option) {
        std::string typed = "-";
        append_utf8(typed, name);
        return unknown_argument(typed, std::nullopt);
      }
      if (auto exit = act(*option)) return exit;
    }
    return std::nullopt;
  }

  // Help and version end the parse at once; the three flags are only counted here, since
  // a repeated flag is reported after the last argument.
  std::optional<CommandLineExit> act(Option option) {
    if (option == Option::Help) return CommandLineExit{0, help_text(), ""};
    if (option == Option::Version) {
      return CommandLineExit{0, std::string(program_name) + " " + program_version + "\n", ""};
    }
    int& count = counts_[index_of(option)];
    ++count;
    if (count == 2 && !first_repeated_) first_repeated_ = option;
    return std::nullopt;
  }

  std::string help_text() const {
    std::string text = std::string(program_name) + " " + program_version + "\n\nUSAGE:\n    " +
                       name_ + " [FLAGS]\n\nFLAGS:\n";
    for (const OptionInfo& option : options) {
      text += "    -";
      append_utf8(text, option.short_name);
      text += ", --";
      text += option.long_name;
      // Help texts start in one column: after the longest long forms (9 characters) come 4 spaces.
      text.append(13 - (option.long_name.size() + 2), ' ');
      text += option.help;
      text += '\n';
    }
    return text;
  }

  // The usage names the flags recognised so far, or "[FLAGS]" when there are none.
  std::string usage(std::optional<Option> also_recognised) const {
    std::string text = name_;
    bool any = false;
    for (std::size_t i = 0; i < option_count; ++i) {
      if (counts_[i] > 0 || also_recognised == static_cast<Option>(i)) {
        text += " --";
        text += options[i].long_name;
        any = true;
      }
    }
    if (!any) text += " [FLAGS]";
    return text;
  }

  void usage_tail(MessageWriter& message, std::optional<Option> also_recognised) const {
    message.plain("\n\nUSAGE:\n    ");
    message.plain(usage(also_recognised));
    message.plain("\n\nFor more information try ");
    message.styled(sgr_good, "--help");
    message.plain("\n");
  }

  CommandLineExit unknown_argument(std::string_view typed, std::optional<Option> suggested) const {
    MessageWriter message(colour_);
    message.styled(sgr_error, "error:");
    message.plain(" Found argument '");
    message.styled(sgr_warning, typed);
    message.plain("' which wasn't expected, or isn't valid in this context");
    if (suggested) {
      message.plain("\n\tDid you mean ");
      message.styled(sgr_good, "--");
      message.styled(sgr_good, options[index_of(*suggested)].long_name);
      message.plain("?");
    }
    usage_tail(message, suggested);
    return CommandLineExit{1, "", message.take()};
  }

  CommandLineExit repeated_flag(Option option) const {
    MessageWriter message(colour_);
    message.styled(sgr_error, "error:");
    message.plain(" The argument '");
    message.styled(sgr_warning, "--" + std::string(options[index_of(option)].long_name));
    message.plain("' was provided more than once, but cannot be used multiple times");
    usage_tail(message, std::nullopt);
    return CommandLineExit{1, "", message.take()};
  }

  const std::vector<std::string>& argv_;
  bool colour_;
  std::string name_;
  std::array<int, option_count> counts_{};
  // When several flags repeat, the one whose second occurrence came first is reported.
  std::optional<Option> first_repeated_;
};

}  // namespace

std::variant<Flags, CommandLineExit> parse_command_line(const std::vector<std::string>& argv,
                                                        bool colour) {
  return Parser(argv, colour).run();
}

bool command_line_messages_use_colour(bool stderr_is_terminal, const char* term_env) {
  return stderr_is_terminal && (term_env == nullptr || std::strcmp(term_env, "dumb") != 0);
}

}  // namespace stavora::main
