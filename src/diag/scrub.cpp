#include "diag/scrub.hpp"

#include <re2/re2.h>

#include <array>

#include "diag/scrub_common.hpp"
#include "base/utf8.hpp"

namespace tavo::diag {
namespace {

using namespace scrub_detail;

// Credential keys, matched without regard to ASCII case anywhere in the text (also inside
// a longer word), in three passes in this order:
// - "bearer", then any run of spaces and tabs, then the value (keys are also looked for
//   inside the values this pass hides);
// - a key followed by '=', then the value. "access_token", "refresh_token" and
//   "security_pin" end in another key, so the shorter names find them all;
// - a JSON member: the key in double quotes, a colon (blanks around it allowed), and the
//   whole quoted string after it as the value.
// A value runs up to white space or one of "&'),; ] }; one that begins with "<REDACTED>"
// or "<EMAIL>" (what an earlier scrubbing left) is skipped, so scrubbing scrubbed text
// changes nothing.
constexpr std::string_view kBearerKey = "bearer";
constexpr std::string_view kAssignmentKeyEnds[] = {"token", "pin", "password", "secret"};
constexpr std::string_view kJsonKeys[] = {"token",       "access_token", "refresh_token",
                                          "account_token", "password",   "secret",
                                          "pin",         "security_pin"};

constexpr RunStops kUserNameStops("/\\\"',:");
// A secret runs through the control characters in it (folded only after it is hidden), so
// that a NUL, ESC, BEL, DEL or U+0085 inside a value never cuts it short.
constexpr RunStops kValueStops("\"&'),;]}", ControlsInRuns::in_it);

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The bytes of the control character at `i` that the fold turns into a space (every C0
// character but tab, DEL, every C1 character), or 0.
std::size_t folded_control_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if ((c < 0x20 && c != '\t') || c == 0x7F) return 1;
  // U+0080..U+009F: 0xC2 and a second byte 0x80..0x9F in valid UTF-8.
  if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return 2;
  return 0;
}

// Spaces and tabs, and the control characters the fold makes spaces of: the passes run
// before the fold, and must read the text as they would after it.
std::size_t skip_blanks(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    if (text[pos] == ' ' || text[pos] == '\t') {
      ++pos;
    } else if (const std::size_t n = folded_control_at(text, pos); n != 0) {
      pos += n;
    } else {
      break;
    }
  }
  return pos;
}

/// Replaces the value that starts at `start` (unless it is empty or begins with a marker,
/// a value or an address hidden before); returns where the search goes on.
std::size_t redact_value_at(std::string_view src, std::size_t start, TextRewriter& out) {
  for (const std::string_view marker : {kRedactedMarker, kEmailMarker}) {
    if (src.substr(start).starts_with(marker)) return start + marker.size();
  }
  const std::size_t len = run_length(src, start, kValueStops);
  if (len != 0) out.replace(start, len, kRedactedMarker);
  return start + len;
}

void apply(std::string& text, TextRewriter& out) {
  if (out.changed()) text = out.finish();
}

void redact_bearer_values(std::string& text) {
  const std::string lower = ascii_lower(text);
  const std::string_view src = text;
  TextRewriter out(src);
  std::size_t from = 0;
  std::size_t redacted_to = 0;
  for (std::size_t at; (at = lower.find(kBearerKey, from)) != std::string::npos;) {
    // The search goes on right behind the key, also into a value just hidden: a key
    // inside it ("x-Bearer") still hides the word after it.
    from = at + kBearerKey.size();
    const std::size_t start = skip_blanks(src, from);
    if (start != from && start >= redacted_to) redacted_to = redact_value_at(src, start, out);
  }
  apply(text, out);
}

bool ends_with_assignment_key(std::string_view text, std::size_t end) {
  for (std::string_view key : kAssignmentKeyEnds) {
    if (ends_with_ignoring_case(text, end, key)) return true;
  }
  return false;
}

void redact_assignment_values(std::string& text) {
  const std::string_view src = text;
  TextRewriter out(src);
  std::size_t from = 0;
  for (std::size_t eq; (eq = src.find('=', from)) != std::string_view::npos;) {
    from = ends_with_assignment_key(src, eq) ? redact_value_at(src, eq + 1, out) : eq + 1;
  }
  apply(text, out);
}

/// The length of the JSON key (a name of `kJsonKeys` in double quotes) at `pos`, or 0.
std::size_t json_key_at(std::string_view text, std::size_t pos) {
  for (std::string_view key : kJsonKeys) {
    const std::size_t len = key.size() + 2;
    if (pos + len <= text.size() && text[pos + len - 1] == '"' &&
        ascii_iequals(text.substr(pos + 1, key.size()), key)) {
      return len;
    }
  }
  return 0;
}

/// The position of the closing quote of the JSON string whose body starts at `pos`, or
/// the end of the text when the string is not closed.
std::size_t json_string_end(std::string_view text, std::size_t pos) {
  while (true) {
    pos = find_any_of(text, pos, "\"\\");
    if (pos == std::string_view::npos) return text.size();
    if (text[pos] == '"') return pos;
    pos += 2;  // a backslash and the character it escapes
    if (pos >= text.size()) return text.size();
  }
}

void redact_json_values(std::string& text) {
  const std::string_view src = text;
  TextRewriter out(src);
  std::size_t from = 0;
  for (std::size_t at; (at = src.find('"', from)) != std::string_view::npos;) {
    from = at + 1;
    const std::size_t key_len = json_key_at(src, at);
    if (key_len == 0) continue;
    const std::size_t colon = skip_blanks(src, at + key_len);
    if (colon >= src.size() || src[colon] != ':') continue;
    const std::size_t quote = skip_blanks(src, colon + 1);
    if (quote >= src.size() || src[quote] != '"') continue;
    const std::size_t end = json_string_end(src, quote + 1);
    const std::string_view value = src.substr(quote + 1, end - quote - 1);
    if (!value.empty() && value != kRedactedMarker) out.replace(quote + 1, value.size(), kRedactedMarker);
    from = end + 1;
  }
  apply(text, out);
}

void redact_credentials(std::string& text) {
  redact_bearer_values(text);
  if (text.find('=') != std::string::npos) redact_assignment_values(text);
  if (text.find(':') != std::string::npos) redact_json_values(text);
}

void hide_user_names(std::string& text) {
  for (std::string_view prefix : kHomePrefixes) {
    replace_runs_after(text, prefix, kUserNameStops, kUserMarker);
  }
}

// An address never spans '=' or the punctuation a word is trimmed of: every address in a
// word is found ("password=<REDACTED>,a@b.io" hides "a@b.io"), what an earlier pass hid
// ("<REDACTED>", "<EMAIL>") is never part of one, and a second pass reads the text alike.
// An apostrophe between two letters or digits is part of a name ("dave.o'neil@...").
bool splits_addresses(std::string_view word, std::size_t i) {
  const char c = word[i];
  if (c == '\'' && i > 0 && i + 1 < word.size() && is_ascii_alnum(word[i - 1]) && is_ascii_alnum(word[i + 1]))
    return false;
  return c == '=' || is_word_punctuation(c);
}

void append_word_with_emails_hidden(std::string_view word, std::string& out) {
  if (word.find('@') == std::string_view::npos) {
    out.append(word);
    return;
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i <= word.size(); ++i) {
    if (i < word.size() && !splits_addresses(word, i)) continue;
    const std::string_view piece = word.substr(start, i - start);
    if (piece.find('@') != std::string_view::npos && is_email_address(piece)) {
      out.append(kEmailMarker);
    } else {
      out.append(piece);
    }
    if (i < word.size()) out.push_back(word[i]);
    start = i + 1;
  }
}

// Words end at spaces and at the control characters the fold makes spaces of, as they will
// once it has run.
void hide_emails(std::string& text) {
  if (text.find('@') == std::string::npos) return;
  const std::string_view src = text;
  std::string out;
  out.reserve(src.size());
  std::size_t start = 0;
  for (std::size_t i = 0; i <= src.size();) {
    const std::size_t gap = i == src.size() ? 0 : src[i] == ' ' ? 1 : folded_control_at(src, i);
    if (i < src.size() && gap == 0) {
      ++i;
      continue;
    }
    append_word_with_emails_hidden(src.substr(start, i - start), out);
    if (i == src.size()) break;
    out.append(src.substr(i, gap));
    i += gap;
    start = i;
  }
  text = std::move(out);
}

// Every C0 control character but tab, DEL and every C1 control character become one space
// each (valid UTF-8 in and out).
void fold_control_characters(std::string& text) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = folded_control_at(text, i);
    text[out++] = n != 0 ? ' ' : text[i];
    i += n != 0 ? n : 1;
  }
  text.resize(out);
}

// Secrets first, then the fold: a control character inside a secret must not end it
// there, leaving the rest of it in the log.
std::string scrub_local_valid_utf8(std::string text) {
  // Every home-folder prefix holds a slash or a backslash.
  if (text.find('/') != std::string::npos || text.find('\\') != std::string::npos) {
    hide_user_names(text);
  }
  redact_credentials(text);
  hide_emails(text);
  fold_control_characters(text);
  return text;
}

/// Reads a dotted quad at `at` (groups of 1 to 3 digits, each at most 255, joined by single
/// dots) and tests its borders. On a match returns true and sets `end` behind it and
/// `second_dot` at the dot after the second group.
bool read_dotted_quad(std::string_view line, std::size_t at, std::size_t& end,
                      std::size_t& second_dot) {
  std::size_t i = at;
  int groups = 0;
  while (groups < 4) {
    std::size_t start = i;
    if (groups > 0) {
      if (i >= line.size() || line[i] != '.') break;
      start = ++i;
    }
    unsigned value = 0;
    while (i < line.size() && i - start < 3 && is_ascii_digit(line[i])) {
      value = value * 10 + static_cast<unsigned>(line[i] - '0');
      ++i;
    }
    if (i == start || value > 255) break;
    if (++groups == 2) second_dot = i;
  }
  if (groups != 4) return false;
  if (at > 0 && (is_ascii_alnum(line[at - 1]) || line[at - 1] == '.')) return false;
  if (i < line.size() && (is_ascii_alnum(line[i]) || line[i] == '.')) return false;
  end = i;
  return true;
}

void append_with_ipv4_masked(std::string_view line, std::string& out) {
  // RE2 finds the next place where a dotted quad could start; no earlier place can hold one.
  static const RE2 quad(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})");
  std::size_t pos = 0;
  while (pos < line.size()) {
    re2::StringPiece found;
    if (!quad.Match(line, pos, line.size(), RE2::UNANCHORED, &found, 1)) break;
    const auto at = static_cast<std::size_t>(found.data() - line.data());
    out.append(line.substr(pos, at - pos));
    std::size_t end = 0;
    std::size_t second_dot = 0;
    if (!read_dotted_quad(line, at, end, second_dot)) {
      out.push_back(line[at]);
      pos = at + 1;
      continue;
    }
    const std::string_view address = line.substr(at, end - at);
    if (address == "0.0.0.0" || address == "127.0.0.1") {
      out.append(address);
    } else {
      out.append(line.substr(at, second_dot - at)).append(".*.*");
    }
    pos = end;
  }
  if (pos < line.size()) out.append(line.substr(pos));
}

}  // namespace

std::string scrub_diagnostic_local_text(std::string_view text) {
  return scrub_local_valid_utf8(to_valid_utf8(text));
}

std::string scrub_diagnostic_upload_text(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  const std::string_view all = valid;
  std::string out;
  out.reserve(all.size());
  std::size_t pos = 0;
  while (pos < all.size()) {
    const std::size_t lf = all.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? all.size() : lf;
    append_with_ipv4_masked(scrub_local_valid_utf8(std::string(all.substr(pos, end - pos))), out);
    if (lf == std::string_view::npos) break;
    out.push_back('\n');
    pos = lf + 1;
  }
  return out;
}

}  // namespace tavo::diag
