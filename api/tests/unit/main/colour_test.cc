/*
 * Checks the choice between coloured and plain log output, made from environment variables and
 * from whether the output is a terminal, and the in-place removal of terminal escape sequences
 * from text. Both tests walk a table of cases, with a scoped trace that names the failing row. The
 * variables come from a map handed over through a lookup function, so a row can describe an
 * environment without setting anything in the process.
 */
#include "main/colour.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace stavora::main {
namespace {

using Environment = std::map<std::string, std::string, std::less<>>;

// The returned function refers to the map, which must outlive it. An absent name gives nullopt and
// a variable set to nothing gives an empty string; the rows rely on that difference, since on a
// terminal an empty TERM yields colour but a missing one does not.
EnvironmentLookup lookup_in(const Environment& environment) {
  return [&environment](std::string_view name) -> std::optional<std::string> {
    // The transparent comparator of the map lets find take the string_view without building a
    // std::string.
    const auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ColourTest, Decision) {
  constexpr auto always = ColourChoice::Always;
  constexpr auto never = ColourChoice::Never;
  struct Case {
    Environment environment;
    bool terminal;
    ColourChoice choice;
  };
  // Rows with two variables fix the precedence: NO_COLOR=1 beats CLICOLOR_FORCE=1, which beats
  // CLICOLOR=0. CLICOLOR set to something other than 0 gives colour even where TERM is dumb or
  // missing, but only on a terminal.
  const Case cases[] = {
      {{{"TERM", "xterm"}}, true, always},
      {{{"TERM", "xterm"}}, false, never},
      {{}, true, never},
      {{{"TERM", "dumb"}}, true, never},
      {{{"TERM", ""}}, true, always},
      // The style variable overrides everything; other values fall through to the rules below.
      {{{"STAVORA_LOG_STYLE", "never"}, {"TERM", "xterm"}}, true, never},
      {{{"STAVORA_LOG_STYLE", "always"}}, false, always},
      {{{"STAVORA_LOG_STYLE", "always"}, {"NO_COLOR", "1"}}, false, always},
      {{{"STAVORA_LOG_STYLE", "Always"}, {"TERM", "xterm"}}, false, never},
      {{{"STAVORA_LOG_STYLE", "auto"}, {"TERM", "xterm"}}, true, always},
      {{{"NO_COLOR", "1"}, {"TERM", "xterm"}}, true, never},
      {{{"NO_COLOR", ""}, {"TERM", "xterm"}}, true, always},
      {{{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, false, never},
      {{{"CLICOLOR_FORCE", "1"}}, false, always},
      {{{"CLICOLOR_FORCE", ""}}, false, never},
      {{{"CLICOLOR_FORCE", "1"}, {"CLICOLOR", "0"}}, false, always},
      {{{"CLICOLOR", "0"}, {"TERM", "xterm"}}, true, never},
      {{{"CLICOLOR", "1"}}, true, always},
      {{{"CLICOLOR", ""}, {"TERM", "dumb"}}, true, always},
      {{{"CLICOLOR", "1"}}, false, never},
      {{{"CI", ""}}, true, always},
      {{{"CI", "true"}}, false, never},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.environment) + (c.terminal ? " on a terminal" : " redirected"));
    EXPECT_EQ(decide_log_colour(lookup_in(c.environment), c.terminal), c.choice);
  }
}

TEST(ColourTest, StripsEscapeSequences) {
  struct Case {
    std::string text;
    std::string stripped;
  };
  // Some literals are split in two, as in "\x07" "b", because a hex escape swallows every hex
  // digit after it and would take the b as well.
  const Case cases[] = {
      {"plain [text]\n", "plain [text]\n"},
      {"\x1b[90m[\x1b[0m\x1b[1m\x1b[31mERROR\x1b[0m x\x1b[90m]\x1b[0m y\n", "[ERROR x] y\n"},
      {"a\x1b[38;5;196mb\x1b[0mc", "abc"},
      {"a\x1b]0;title\x07" "b", "ab"},
      {"a\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\b", "alinkb"},
      {"a\x1b" "cb", "ab"},
      // Cut off: at the end of the text, or by a byte that cannot belong to the sequence.
      {"a\x1b", "a"},
      {"a\x1b[12", "a"},
      {"a\x1b[1\nb", "a\nb"},
      {"a\x1b]0;title\nb", "a\nb"},
      {"\xc3\xa9\x1b[1m\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    // Stripping edits its argument, and the table is const, so each row works on a copy.
    std::string text = c.text;
    strip_escape_sequences(text);
    EXPECT_EQ(text, c.stripped);
  }
}

}  // namespace
}  // namespace stavora::main
