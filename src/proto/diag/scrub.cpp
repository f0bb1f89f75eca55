/*
 * Replaces user names, credentials and e-mail addresses in diagnostic text and, for uploads, also
 * masks the last two groups of IPv4 addresses. Both entry points make the input valid UTF-8 first,
 * because RE2 reads text as UTF-8. The local scrub flattens line breaks to spaces and then runs
 * its replacements in order. The upload scrub calls it for one line at a time, which keeps the
 * line feeds, and masks addresses in the result.
 */
#include "proto/diag/scrub.hpp"

#include <re2/re2.h>

#include <array>

#include "proto/diag/scrub_common.hpp"
#include "base/utf8.hpp"

namespace tavo::proto::diag {
namespace {

using namespace scrub_detail;

// Keys whose value is a credential; they match anywhere, also inside a longer word.
constexpr std::array<std::string_view, 9> kCredentialKeys = {
    "Bearer ", "bearer ", "access_token=", "refresh_token=", "token=",
    "security_pin=", "pin=", "password=", "secret="};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "/Users/" comes first in the list and also matches inside "C:/Users/bob", which becomes
// "C:/Users/<USER>"; the later "C:/Users/" pass finds the marker and leaves it.
void hide_user_names(std::string& text) {
  static const RE2 user_name("[^/\\\\\"',:" TAVO_WHITE_SPACE_CLASS "]+");
  for (std::string_view prefix : kHomePrefixes) {
    replace_runs_after(text, prefix, user_name, kUserMarker);
  }
}

void redact_credentials(std::string& text) {
  static const RE2 value("[^" TAVO_WHITE_SPACE_CLASS "\"&'),;\\]}]+");
  // The marker holds no equals sign, so one test up front serves all the keys that end in one.
  const bool has_equals = text.find('=') != std::string::npos;
  for (std::string_view key : kCredentialKeys) {
    if (key.back() == '=' && !has_equals) continue;
    replace_runs_after(text, key, value, kRedactedMarker);
  }
}

// The search resumes behind the inserted text, so a replacement that contains `what` cannot loop.
// `what` must not be empty.
void replace_all(std::string& word, std::string_view what, std::string_view with) {
  for (std::size_t at = word.find(what); at != std::string::npos;
       at = word.find(what, at + with.size())) {
    word.replace(at, what.size(), with);
  }
}

void append_word_with_emails_hidden(std::string_view word, std::string& out) {
  const std::string_view stripped = trim_word_punctuation(word);
  if (stripped.find('@') == std::string_view::npos) {
    out.append(word);
    return;
  }
  std::string_view candidate = stripped;
  if (const std::size_t eq = stripped.rfind('='); eq != std::string_view::npos) {
    const std::string_view after = stripped.substr(eq + 1);
    if (after.find('@') != std::string_view::npos) candidate = after;
  }
  if (!is_email_address(candidate)) {
    out.append(word);
    return;
  }
  std::string replaced(word);
  replace_all(replaced, candidate, kEmailMarker);
  out.append(replaced);
}

void hide_emails(std::string& text) {
  if (text.find('@') == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t space = text.find(' ', start);
    const std::size_t end = space == std::string::npos ? text.size() : space;
    append_word_with_emails_hidden(std::string_view(text).substr(start, end - start), out);
    if (space == std::string::npos) break;
    out.push_back(' ');
    start = space + 1;
  }
  text = std::move(out);
}

}  // namespace

std::string detail::scrub_local_valid_utf8(std::string text) {
  // Line breaks must go first, since `hide_emails` splits words at spaces alone.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // Every home-folder prefix holds a slash or a backslash.
  if (text.find_first_of("/\\") != std::string::npos) hide_user_names(text);
  redact_credentials(text);
  hide_emails(text);
  return text;
}

namespace {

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
  return detail::scrub_local_valid_utf8(to_valid_utf8(text));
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
    // In UTF-8 a line feed byte is never part of a longer sequence, so cutting there leaves each
    // line valid.
    append_with_ipv4_masked(detail::scrub_local_valid_utf8(std::string(all.substr(pos, end - pos))), out);
    if (lf == std::string_view::npos) break;
    out.push_back('\n');
    pos = lf + 1;
  }
  return out;
}

}  // namespace tavo::proto::diag
