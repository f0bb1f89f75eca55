#pragma once
// Pieces shared by the diagnostic scrubbers and the crash scrubber: the placeholder
// words, the home-folder prefixes, the word-trimming rule, the e-mail test and one-pass
// rewriting. Every pass is one scan that appends to a new text, so its cost is the
// length of the text plus the number of hits, never their product. Internal to the
// scrubbers.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tavo::diag::scrub_detail {

inline constexpr std::string_view kUserMarker = "<USER>";
inline constexpr std::string_view kRedactedMarker = "<REDACTED>";
inline constexpr std::string_view kEmailMarker = "<EMAIL>";

/// Home-folder prefixes, in the order they are processed.
inline constexpr std::array<std::string_view, 6> kHomePrefixes = {
    "/Users/", "/home/", "C:\\Users\\", "c:\\Users\\", "C:/Users/", "c:/Users/"};

/// Bearer markers of the crash scrubber, matched byte for byte (no other capitalisation).
inline constexpr std::array<std::string_view, 2> kBearerMarkers = {"Bearer ", "bearer "};

/// How control characters take part in a run.
enum class ControlsInRuns : bool {
  end_it,   // those that are white space (tab, line feed, VT, FF, CR, U+0085) end it
  in_it,    // every control character but tab, line feed and carriage return is part of it
};

/// The characters that end a run: the listed ASCII characters and every Unicode
/// White_Space character (with `ControlsInRuns::in_it`, only tab, line feed and carriage
/// return of the control characters among them).
class RunStops {
 public:
  consteval explicit RunStops(std::string_view ascii, ControlsInRuns controls = ControlsInRuns::end_it)
      : controls_in_runs_(controls == ControlsInRuns::in_it) {
    for (char c : controls_in_runs_ ? std::string_view("\t\n\r ") : std::string_view("\t\n\v\f\r "))
      table_[static_cast<unsigned char>(c)] = true;
    for (char c : ascii) table_[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool ascii_stop(unsigned char c) const { return table_[c]; }
  /// Whether a C1 control character (U+0080..U+009F) is part of a run.
  constexpr bool controls_in_runs() const { return controls_in_runs_; }

 private:
  std::array<bool, 128> table_{};
  bool controls_in_runs_ = false;
};

/// The position of the first of the few bytes `set` in `text` at or after `pos`, or npos.
/// (std::string_view::find_first_of calls memchr on the set once per byte of the text.)
inline std::size_t find_any_of(std::string_view text, std::size_t pos, std::string_view set) {
  for (std::size_t i = pos; i < text.size(); ++i) {
    for (char c : set) {
      if (text[i] == c) return i;
    }
  }
  return std::string_view::npos;
}

/// The byte length of the run of valid UTF-8 `text` that starts at `pos` and ends before
/// the first stop character (or at the end).
std::size_t run_length(std::string_view text, std::size_t pos, const RunStops& stops);

/// Whether the `n` bytes before `end` in `text` equal the lower-case ASCII `lower` without
/// regard to ASCII case.
inline bool ends_with_ignoring_case(std::string_view text, std::size_t end, std::string_view lower) {
  if (end < lower.size()) return false;
  const char* p = text.data() + end - lower.size();
  for (std::size_t i = 0; i < lower.size(); ++i) {
    const char c = p[i];
    if (static_cast<char>(c | ((c >= 'A' && c <= 'Z') ? 0x20 : 0)) != lower[i]) return false;
  }
  return true;
}

/// Builds a new text from an old one in one pass: the caller names, left to right, the
/// pieces to replace; everything between them is copied once.
class TextRewriter {
 public:
  explicit TextRewriter(std::string_view source) : source_(source) {}

  /// Replaces source[pos, pos + len) by `with`; `pos` is not before the previous piece's end.
  void replace(std::size_t pos, std::size_t len, std::string_view with) {
    append(source_.substr(copied_, pos - copied_));
    append(with);
    copied_ = pos + len;
    changed_ = true;
  }
  bool changed() const { return changed_; }
  /// The new text (the source unchanged when nothing was replaced).
  std::string finish();

 private:
  // Pieces are copied into a buffer that grows by doubling: a text full of hits is
  // mostly small pieces, where std::string::append's own checks would dominate.
  void append(std::string_view piece) {
    if (size_ + piece.size() > out_.size()) grow(piece.size());
    std::char_traits<char>::copy(out_.data() + size_, piece.data(), piece.size());
    size_ += piece.size();
  }
  void grow(std::size_t more);

  std::string_view source_;
  std::string out_;
  std::size_t size_ = 0;  // bytes of out_ in use
  std::size_t copied_ = 0;
  bool changed_ = false;
};

/// Whether `c` is one of the characters trim_word_punctuation takes off a word's ends.
bool is_word_punctuation(char c);

/// `word` without the quotes, parentheses, commas, semicolons and angle, square and curly
/// brackets at its ends, as often as they occur there.
std::string_view trim_word_punctuation(std::string_view word);

/// Whether `candidate` is an e-mail address: exactly one '@' with a non-empty part before
/// it and, after it, a part that contains '.' and does not begin with '.'.
bool is_email_address(std::string_view candidate);

/// Replaces, at every occurrence of `prefix`, the run right after it by `marker`, unless
/// the text there already begins with `marker` or the run is empty. The search goes on
/// behind the prefix or behind the replaced run.
void replace_runs_after(std::string& text, std::string_view prefix, const RunStops& stops,
                        std::string_view marker);

}  // namespace tavo::diag::scrub_detail
