/*
 * Runs the command-line parser over argument lists and checks both outcomes of its variant result:
 * flags to run with, or an exit that carries a status and the output and error texts. Small
 * builders assemble the expected messages, so a table row states only the offending argument, the
 * usage line and a possible suggestion. Further tests cover the program name shown in the usage
 * line, the coloured form of the messages, and the rule for when colour applies.
 */
#include "main/flags.h"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace stavora::main {
namespace {

// Compared byte for byte. Flags without a description still carry the padding up to the
// description column, so those blanks belong to the expected text.
const std::string help_text =
    "stavora-api-new 2.2.6\n"
    "\n"
    "USAGE:\n"
    "    stavora-api-new [FLAGS]\n"
    "\n"
    "FLAGS:\n"
    "    -d, --debug      \n"
    "    -h, --help       Prints help information\n"
    "    -s, --systemd    \n"
    "    -t, --trace      \n"
    "    -V, --version    Prints version information\n";

// The same name and version open help_text and appear again in the test of argument zero, so the
// three places have to change together.
const std::string version_line = "stavora-api-new 2.2.6\n";

// Expected uncoloured message for an argument the parser does not know. The suggestion is passed
// without dashes because they are added here: "debug" becomes "Did you mean --debug?". An empty
// suggestion drops that whole line.
std::string unknown(const std::string& argument, const std::string& usage, const std::string& suggestion = "") {
  std::string text = "error: Found argument '" + argument + "' which wasn't expected, or isn't valid in this context\n";
  if (!suggestion.empty()) text += "\tDid you mean --" + suggestion + "?\n";
  return text + "\nUSAGE:\n    " + usage + "\n\nFor more information try --help\n";
}

// The flag is given in its long spelling whatever was typed: the row for -dd expects '--debug' in
// the message.
std::string repeated(const std::string& flag, const std::string& usage) {
  return "error: The argument '" + flag + "' was provided more than once, but cannot be used multiple times\n" +
         "\nUSAGE:\n    " + usage + "\n\nFor more information try --help\n";
}

// Puts the program name in front, as in a real argv, so that rows list only what follows it. The
// vector is taken by value, which leaves the caller's row unchanged by the insertion.
std::vector<std::string> command(std::vector<std::string> arguments, std::string argv0 = "stavora-api-new") {
  arguments.insert(arguments.begin(), std::move(argv0));
  return arguments;
}

TEST(FlagsTest, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> arguments;
    Flags flags;
  };
  // Short flags may be joined, so -dst equals -d -s -t, and a closing "--" is accepted without
  // setting anything. Fields not named in an initializer keep their defaults, so each row also
  // checks that no other flag was switched on.
  const Case cases[] = {
      {{}, {}},
      {{"-d"}, {.debug = true}},
      {{"--systemd"}, {.systemd = true}},
      {{"--trace", "--debug"}, {.debug = true, .trace = true}},
      {{"-d", "-t"}, {.debug = true, .trace = true}},
      {{"-dt"}, {.debug = true, .trace = true}},
      {{"-dst"}, {.debug = true, .systemd = true, .trace = true}},
      {{"--"}, {}},
      {{"-s", "--"}, {.systemd = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const auto result = parse_command_line(command(c.arguments), false);
    // Stops the test at a result of the wrong kind, because the std::get below would throw on it.
    ASSERT_TRUE(std::holds_alternative<Flags>(result));
    const Flags& flags = std::get<Flags>(result);
    EXPECT_EQ(flags.debug, c.flags.debug);
    EXPECT_EQ(flags.systemd, c.flags.systemd);
    EXPECT_EQ(flags.trace, c.flags.trace);
  }
}

// Arguments are taken from left to right, and the first help, version or unknown one settles the
// result: "--help --bogus" prints the help, "--bogus --help" is an error. Repeats count only once
// the whole line has been read, so "-d -d --help" still prints the help. Of several repeated flags
// the earliest on the line is named: "-t -s -t -s" reports --trace, although --systemd comes first
// in the usage line.
TEST(FlagsTest, CommandLinesThatEndTheProcess) {
  const std::string name = "stavora-api-new";
  // A row has either status 0 with text in out, or status 1 with text in err; the other string is
  // empty.
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  };
  // The usage line lists the flags seen so far plus the suggested one, in a fixed order and
  // without duplicates, or [FLAGS] if there are none. For "-s --hepl" that gives "--help
  // --systemd", and for "-d --debg" just "--debug". In a joined group the letters before the
  // unknown one count as seen, so -tdx complains about -x and shows "--debug --trace".
  const Case cases[] = {
      {{"--help"}, 0, help_text, ""},
      {{"-h"}, 0, help_text, ""},
      {{"-dh"}, 0, help_text, ""},
      {{"--help", "--bogus"}, 0, help_text, ""},
      {{"-d", "-d", "--help"}, 0, help_text, ""},
      {{"--version"}, 0, version_line, ""},
      {{"-V", "serve"}, 0, version_line, ""},
      {{"serve"}, 1, "", unknown("serve", name + " [FLAGS]")},
      {{"-"}, 1, "", unknown("-", name + " [FLAGS]")},
      {{""}, 1, "", unknown("", name + " [FLAGS]")},
      {{"--bogus"}, 1, "", unknown("--bogus", name + " [FLAGS]")},
      {{"-d", "--bogus"}, 1, "", unknown("--bogus", name + " --debug")},
      {{"--bogus", "--help"}, 1, "", unknown("--bogus", name + " [FLAGS]")},
      {{"-x"}, 1, "", unknown("-x", name + " [FLAGS]")},
      {{"-v"}, 1, "", unknown("-v", name + " [FLAGS]")},
      {{"-tdx"}, 1, "", unknown("-x", name + " --debug --trace")},
      {{"---debug"}, 1, "", unknown("---debug", name + " --debug", "debug")},
      {{"--", "-d"}, 1, "", unknown("-d", name + " [FLAGS]")},
      {{"--", "--"}, 1, "", unknown("--", name + " [FLAGS]")},
      {{"--debg"}, 1, "", unknown("--debg", name + " --debug", "debug")},
      {{"--debug=x"}, 1, "", unknown("--debug=x", name + " --debug", "debug")},
      {{"--tarce"}, 1, "", unknown("--tarce", name + " --trace", "trace")},
      {{"-s", "--hepl"}, 1, "", unknown("--hepl", name + " --help --systemd", "help")},
      {{"-d", "--debg"}, 1, "", unknown("--debg", name + " --debug", "debug")},
      {{"--debug", "--debug"}, 1, "", repeated("--debug", name + " --debug")},
      {{"-dd"}, 1, "", repeated("--debug", name + " --debug")},
      {{"-t", "-s", "-t", "-s"}, 1, "", repeated("--trace", name + " --systemd --trace")},
      {{"-s", "-s", "-d", "-d", "-t"}, 1, "", repeated("--systemd", name + " --debug --systemd --trace")},
      // An unknown argument ends the parse at once, before repeats are looked at.
      {{"-d", "-d", "-x"}, 1, "", unknown("-x", name + " --debug")},
      // Invalid UTF-8: one U+FFFD per maximal invalid sequence, in every kind of argument.
      {{"\xff"}, 1, "", unknown("\xEF\xBF\xBD", name + " [FLAGS]")},
      {{"-\xff\xfe"}, 1, "", unknown("-\xEF\xBF\xBD", name + " [FLAGS]")},
      {{"ab\xf0\x9f\x98"}, 1, "", unknown("ab\xEF\xBF\xBD", name + " [FLAGS]")},
      {{"--deb\xffug"}, 1, "", unknown("--deb\xEF\xBF\xBDug", name + " --debug", "debug")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const auto result = parse_command_line(command(c.arguments), false);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(result));
    const CommandLineExit& exit = std::get<CommandLineExit>(result);
    EXPECT_EQ(exit.status, c.status);
    EXPECT_EQ(exit.out, c.out);
    EXPECT_EQ(exit.err, c.err);
  }
}

TEST(FlagsTest, UsageShowsTheLastComponentOfArgumentZero) {
  struct Case {
    std::vector<std::string> argv;
    std::string name;
  };
  // A trailing slash or "." component is skipped, so "proxy/." still yields proxy. The default
  // name stands in where no usable component is left, as with an empty string, "/", "." or a path
  // ending in "..", and where the last component is not valid UTF-8.
  const Case cases[] = {
      {{"/opt/bin/stavora-api-new"}, "stavora-api-new"},
      {{"./proxy"}, "proxy"},
      {{"proxy/."}, "proxy"},
      {{"/usr/bin/"}, "bin"},
      {{"caf\xc3\xa9"}, "caf\xc3\xa9"},
      {{""}, "stavora-api-new"},
      {{"/"}, "stavora-api-new"},
      {{"."}, "stavora-api-new"},
      {{"bin/.."}, "stavora-api-new"},
      {{"/opt/\xffproxy"}, "stavora-api-new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    std::vector<std::string> argv = c.argv;
    // An argument the parser rejects makes it produce an error text, which contains the usage
    // line.
    argv.push_back("serve");
    const auto result = parse_command_line(argv, false);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(result));
    EXPECT_EQ(std::get<CommandLineExit>(result).err, unknown("serve", c.name + " [FLAGS]"));

    // Replaces the rejected argument, so the same argument zero is now checked in the help text.
    argv.back() = "--help";
    const auto help = parse_command_line(argv, false);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(help));
    const std::string& out = std::get<CommandLineExit>(help).out;
    // The title line keeps its fixed name, and only the usage line follows argument zero:
    // "./proxy" gives "proxy [FLAGS]" below an unchanged title.
    EXPECT_TRUE(out.starts_with("stavora-api-new 2.2.6\n\nUSAGE:\n    " + c.name + " [FLAGS]\n")) << out;
  }
  // A list without even a program name yields flags, not an error.
  EXPECT_TRUE(std::holds_alternative<Flags>(parse_command_line({}, false)));
}

TEST(FlagsTest, ColouredMessages) {
  const auto err_of = [](std::vector<std::string> arguments) {
    const auto result = parse_command_line(command(std::move(arguments)), true);
    return std::get<CommandLineExit>(result).err;
  };
  // The dashes and the name of the suggested flag are coloured as two separate pieces, each with
  // its own reset, while the usage line carries no codes at all.
  EXPECT_EQ(err_of({"--debg"}),
            "\x1b[1;31merror:\x1b[0m Found argument '\x1b[33m--debg\x1b[0m' which wasn't expected, or isn't "
            "valid in this context\n"
            "\tDid you mean \x1b[32m--\x1b[0m\x1b[32mdebug\x1b[0m?\n"
            "\n"
            "USAGE:\n"
            "    stavora-api-new --debug\n"
            "\n"
            "For more information try \x1b[32m--help\x1b[0m\n");
  EXPECT_EQ(err_of({"-dd"}),
            "\x1b[1;31merror:\x1b[0m The argument '\x1b[33m--debug\x1b[0m' was provided more than once, but "
            "cannot be used multiple times\n"
            "\n"
            "USAGE:\n"
            "    stavora-api-new --debug\n"
            "\n"
            "For more information try \x1b[32m--help\x1b[0m\n");
  // Help and version are never coloured.
  EXPECT_EQ(std::get<CommandLineExit>(parse_command_line(command({"-h"}), true)).out, help_text);
  EXPECT_EQ(std::get<CommandLineExit>(parse_command_line(command({"-V"}), true)).out, version_line);
}

// Only the exact value "dumb" turns colour off on a terminal; a null pointer, an empty string and
// "dumber" leave it on. The choice for log output differs here, as it gives no colour on a
// terminal when TERM is missing and no other variable is set.
TEST(FlagsTest, MessagesAreColouredOnlyOnATerminalThatIsNotDumb) {
  EXPECT_TRUE(command_line_messages_use_colour(true, "xterm-256color"));
  EXPECT_TRUE(command_line_messages_use_colour(true, nullptr));
  EXPECT_TRUE(command_line_messages_use_colour(true, ""));
  EXPECT_TRUE(command_line_messages_use_colour(true, "dumber"));
  EXPECT_FALSE(command_line_messages_use_colour(true, "dumb"));
  EXPECT_FALSE(command_line_messages_use_colour(false, "xterm"));
  EXPECT_FALSE(command_line_messages_use_colour(false, nullptr));
}

}  // namespace
}  // namespace stavora::main
