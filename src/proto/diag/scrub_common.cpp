/*
 * Supplies the matching and replacing steps of the scrubbers. `replace_runs_after` searches
 * through `for_each_occurrence`, measures each run with `run_length` and edits the text in place,
 * which is why positions are passed as offsets.
 */
#include "proto/diag/scrub_common.hpp"

#include <re2/re2.h>

namespace tavo::proto::diag::scrub_detail {
namespace {

bool is_trimmed_punctuation(char c) {
  switch (c) {
    case '"': case '\'': case '(': case ')': case ',': case ';':
    case '<': case '>': case '[': case ']': case '{': case '}':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view trim_word_punctuation(std::string_view word) {
  while (!word.empty() && is_trimmed_punctuation(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_trimmed_punctuation(word.back())) word.remove_suffix(1);
  return word;
}

bool is_email_address(std::string_view candidate) {
  static const RE2 email(R"([^@]+@[^@.][^@]*\.[^@]*)");
  return RE2::FullMatch(candidate, email);
}

std::size_t run_length(const RE2& run, std::string_view text, std::size_t pos) {
  re2::StringPiece match;
  // The anchor holds the match at `pos`; without it a run further on could be measured instead.
  if (!run.Match(text, pos, text.size(), RE2::ANCHOR_START, &match, 1)) return 0;
  return match.size();
}

void replace_runs_after(std::string& text, std::string_view prefix, const RE2& run,
                        std::string_view marker) {
  for_each_occurrence(text, prefix, [&](std::size_t at) {
    const std::size_t start = at + prefix.size();
    if (std::string_view(text).substr(start).starts_with(marker)) return start + marker.size();
    const std::size_t len = run_length(run, text, start);
    if (len == 0) return start;
    text.replace(start, len, marker);
    // This position lies behind the marker, so inserted text is not searched again.
    return start + marker.size();
  });
}

}  // namespace tavo::proto::diag::scrub_detail
