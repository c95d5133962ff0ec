// The "Did you mean" helper of the command line: scores how close a mistyped long option
// is to each known one (a Jaro–Winkler similarity over code points) and picks the best.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace stavora::main {

// Similarity of `typed` to `candidate`, from 0 to 1. Transpositions are counted whole and
// the common prefix is not capped, so scores differ slightly from textbook Jaro–Winkler;
// the suggestions users see depend on exactly this arithmetic.
double similarity(std::u32string_view typed, std::u32string_view candidate);

// Index of the candidate with the highest score strictly above 0.8; on equal scores the
// earlier candidate stays. Candidates are UTF-8 texts.
std::optional<std::size_t> best_suggestion(std::u32string_view typed,
                                           std::span<const std::string_view> candidates);

}  // namespace stavora::main
