#include "main/suggestion.h"

#include <string_view>

#include <gtest/gtest.h>

namespace stavora::main {
namespace {

TEST(SuggestionTest, Similarity) {
  struct Case {
    std::u32string_view typed;
    std::u32string_view candidate;
    double score;
  };
  const Case cases[] = {
      {U"", U"", 1.0},
      {U"debug", U"debug", 1.0},
      {U"", U"debug", 0.0},
      {U"debug", U"", 0.0},
      {U"a", U"b", 0.0},
      {U"bogus", U"debug", 7.0 / 15.0},
      {U"martha", U"marhta", 0.9611111111111111},
      {U"dixon", U"dicksonx", 0.8133333333333332},
      {U"Dinsdale", U"D", 0.7375},
      // A transposition is counted whole whenever a match lies before the previous one;
      // textbook Jaro–Winkler gives 0.7639 here and no suggestion would follow.
      {U"abccbc", U"cabc", 29.0 / 36.0},
      // The common prefix has no cap of 4 ...
      {U"systemdx", U"systemd", 0.9875},
      // ... so the score is capped at 1 instead.
      {U"thequickbrownfoxjumpedoverx", U"thequickbrownfoxjumpedovery", 1.0},
      // Code points, not bytes.
      {U"d\u00e9bug", U"debug", 0.88},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(similarity(c.typed, c.candidate), c.score, 1e-12);
  }
}

TEST(SuggestionTest, BestCandidateAboveThreshold) {
  const std::string_view options[] = {"debug", "systemd", "trace", "help", "version"};
  EXPECT_EQ(best_suggestion(U"debg", options), 0u);
  EXPECT_EQ(best_suggestion(U"sytemd", options), 1u);
  EXPECT_EQ(best_suggestion(U"verison", options), 4u);
  EXPECT_EQ(best_suggestion(U"bogus", options), std::nullopt);
  EXPECT_EQ(best_suggestion(U"", options), std::nullopt);
  // 0.8056 is enough: the threshold is strictly above 0.8.
  const std::string_view close[] = {"cabc"};
  EXPECT_EQ(best_suggestion(U"abccbc", close), 0u);

  // Equal scores: the earlier candidate stays.
  const std::string_view tied[] = {"abcd", "abce"};
  EXPECT_EQ(best_suggestion(U"abc", tied), 0u);
  const std::string_view tied_reversed[] = {"abce", "abcd"};
  EXPECT_EQ(best_suggestion(U"abc", tied_reversed), 0u);
}

}  // namespace
}  // namespace stavora::main
