#pragma once
// Pieces shared by the diagnostic scrubbers and the crash scrubber: the placeholder
// words, the home-folder prefixes, the word-trimming rule and the matchers built on RE2
// (linear time on any input). Internal to the scrubbers.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace tavo::proto::diag::scrub_detail {

inline constexpr std::string_view kUserMarker = "<USER>";
inline constexpr std::string_view kRedactedMarker = "<REDACTED>";
inline constexpr std::string_view kEmailMarker = "<EMAIL>";

/// Home-folder prefixes, in the order they are processed.
inline constexpr std::array<std::string_view, 6> kHomePrefixes = {
    "/Users/", "/home/", "C:\\Users\\", "c:\\Users\\", "C:/Users/", "c:/Users/"};

/// Bearer markers, matched byte for byte (no other capitalisation).
inline constexpr std::array<std::string_view, 2> kBearerMarkers = {"Bearer ", "bearer "};

/// The part of `word` left after trimming quotes, parentheses, commas, semicolons and
/// angle, square and curly brackets from both ends, as often as they occur there.
std::string_view trim_word_punctuation(std::string_view word);

/// Whether `candidate` is an e-mail address: exactly one '@' with a non-empty part before
/// it and, after it, a part that contains '.' and does not begin with '.'.
bool is_email_address(std::string_view candidate);

/// The length of the longest run at `text[pos]` that `run` (an RE2 character-class
/// repetition) matches; 0 when none.
std::size_t run_length(const re2::RE2& run, std::string_view text, std::size_t pos);

/// Calls `step(pos)` for each occurrence of `needle` in `text`, left to right. `step`
/// may edit `text` and returns where the search goes on.
template <class Step>
void for_each_occurrence(std::string& text, std::string_view needle, Step step) {
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t at = text.find(needle, from);
    if (at == std::string::npos) return;
    from = step(at);
  }
}

/// Replaces, at every occurrence of `prefix`, the run that `run` matches right after it by
/// `marker`, unless the text there already begins with `marker` or the run is empty. The
/// search goes on behind the prefix or behind the inserted marker.
void replace_runs_after(std::string& text, std::string_view prefix, const re2::RE2& run,
                        std::string_view marker);

/// The RE2 character-class fragment of the Unicode White_Space characters.
#define TAVO_WHITE_SPACE_CLASS \
  "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

}  // namespace tavo::proto::diag::scrub_detail
