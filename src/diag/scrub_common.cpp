/*
 * Finds the stretches of text to hide and swaps them for a marker in one left-to-right pass.
 * replace_runs_after searches for a prefix, measures what follows it with run_length and hands
 * that range to a TextRewriter, which copies the text in between. The word helpers only test or
 * narrow views.
 */
#include "diag/scrub_common.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace tavo::diag::scrub_detail {
bool is_word_punctuation(char c) {
  switch (c) {
    case '"': case '\'': case '(': case ')': case ',': case ';':
    case '<': case '>': case '[': case ']': case '{': case '}':
      return true;
    default:
      return false;
  }
}

std::size_t run_length(std::string_view text, std::size_t pos, const RunStops& stops) {
  std::size_t i = pos;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // The stop table has 128 entries, so this lookup is valid only for bytes below 0x80.
      if (stops.ascii_stop(c)) break;
    } else if (stops.controls_in_runs() && c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      ++i;  // a C1 control character, U+0085 among them: part of the run
    } else if (white_space_at(text, i) != 0) {
      break;
    }
    ++i;
  }
  return i - pos;
}

void TextRewriter::grow(std::size_t more) {
  const std::size_t need = size_ + more;
  // The string is resized, not reserved, because append writes through data() and size_ marks the
  // used part. With a 100-byte source, a first piece of 10 bytes gives max(10, 0, 150) = 150.
  out_.resize(std::max({need, 2 * out_.size(), source_.size() + source_.size() / 2}));
}

std::string TextRewriter::finish() {
  if (!changed_) return std::string(source_);
  // Adds the text behind the last replaced piece. The buffer is then moved out, so this is the
  // rewriter's last call.
  append(source_.substr(copied_));
  out_.resize(size_);
  return std::move(out_);
}

std::string_view trim_word_punctuation(std::string_view word) {
  while (!word.empty() && is_word_punctuation(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_word_punctuation(word.back())) word.remove_suffix(1);
  return word;
}

bool is_email_address(std::string_view candidate) {
  const std::size_t at = candidate.find('@');
  if (at == 0 || at == std::string_view::npos) return false;
  const std::string_view domain = candidate.substr(at + 1);
  return domain.find('@') == std::string_view::npos && !domain.empty() && domain.front() != '.' &&
         domain.find('.') != std::string_view::npos;
}

void replace_runs_after(std::string& text, std::string_view prefix, const RunStops& stops,
                        std::string_view marker) {
  const std::string_view src = text;
  TextRewriter out(src);
  std::size_t from = 0;
  for (std::size_t at; (at = src.find(prefix, from)) != std::string_view::npos;) {
    const std::size_t start = at + prefix.size();
    // Leaves an earlier pass's marker alone instead of measuring it as a run.
    if (src.substr(start).starts_with(marker)) {
      from = start + marker.size();
      continue;
    }
    const std::size_t len = run_length(src, start, stops);
    if (len != 0) out.replace(start, len, marker);
    from = start + len;
  }
  // The rewriter still views text, so finish builds a separate string before text is overwritten.
  if (out.changed()) text = out.finish();
}

}  // namespace tavo::diag::scrub_detail
