/*
 * Scores a mistyped text against each known candidate and picks the closest. `best_suggestion`
 * decodes each candidate to code points and passes it to `similarity`, which takes the base score
 * from `jaro` and raises it for a shared beginning. Nothing is kept between calls.
 */
#include "main/suggestion.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/utf8.h"

namespace stavora::main {

using common::append_utf8;
using common::decode_utf8_lossy;
using common::encode_utf8;
using common::is_valid_utf8;
namespace {

constexpr double suggestion_threshold = 0.8;

double jaro(std::u32string_view typed, std::u32string_view candidate) {
  if (typed == candidate) return 1.0;
  if (typed.empty() || candidate.empty()) return 0.0;
  if (typed.size() == 1 && candidate.size() == 1) return 0.0;

  // Both texts cannot be one character long here, so the longer has at least two and the
  // window is never negative.
  const std::size_t window = std::max(typed.size(), candidate.size()) / 2 - 1;
  // Marks candidate characters already taken, so a repeated letter in `typed` needs its own
  // partner and cannot match the same one twice.
  std::vector<bool> used(candidate.size(), false);
  double matches = 0.0;
  double transpositions = 0.0;
  std::size_t previous_match = 0;
  for (std::size_t i = 0; i < typed.size(); ++i) {
    const std::size_t low = i > window ? i - window : 0;
    const std::size_t high = std::min(candidate.size() - 1, i + window);
    for (std::size_t j = low; j <= high; ++j) {
      if (used[j] || candidate[j] != typed[i]) continue;
      used[j] = true;
      matches += 1.0;
      // A match left of the previous one is out of order. For "abcd" against "abdc" the window is
      // 1, c matches at 3 and d at 2, giving four matches, one transposition and (1 + 1 + 3/4) / 3
      // = 0.917.
      if (j < previous_match) transpositions += 1.0;
      previous_match = j;
      break;
    }
  }
  if (matches == 0.0) return 0.0;
  return (1.0 / 3.0) * (matches / static_cast<double>(typed.size()) +
                        matches / static_cast<double>(candidate.size()) +
                        (matches - transpositions) / matches);
}

}  // namespace

double similarity(std::u32string_view typed, std::u32string_view candidate) {
  const double value = jaro(typed, candidate);
  const auto mismatch = std::mismatch(typed.begin(), typed.end(), candidate.begin(), candidate.end());
  const auto prefix = static_cast<double>(mismatch.first - typed.begin());
  const double score = value + 0.1 * prefix * (1.0 - value);
  // A common prefix longer than ten can push the sum above 1: a prefix of 12 on 0.9 gives 1.02,
  // cut to 1.
  return std::min(score, 1.0);
}

std::optional<std::size_t> best_suggestion(std::u32string_view typed,
                                           std::span<const std::string_view> candidates) {
  std::optional<std::size_t> best;
  double best_score = 0.0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::u32string candidate = decode_utf8_lossy(candidates[i]);
    const double score = similarity(typed, candidate);
    if (score > suggestion_threshold && (!best || score > best_score)) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

}  // namespace stavora::main
