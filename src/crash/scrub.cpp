/*
 * Hides personal data in three passes: user names after home-directory prefixes, then values after
 * bearer markers, then e-mail and IPv4 addresses word by word. The first two edit one working
 * string in place; the last builds the result from it.
 */
#include "crash/scrub.hpp"

#include <re2/re2.h>

#include "diag/scrub_common.hpp"
#include "base/utf8.hpp"

namespace tavo::crash {
namespace {

using namespace diag::scrub_detail;

constexpr std::string_view kIpv4Marker = "<IPV4>";

bool is_masked_ipv4(std::string_view candidate) {
  if (candidate.size() < 7 || candidate.front() < '0' || candidate.front() > '9') return false;
  static const RE2 quad(R"((\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3}))");
  int a = 0, b = 0, c = 0, d = 0;
  if (!RE2::FullMatch(candidate, quad, &a, &b, &c, &d)) return false;
  if (a > 255 || b > 255 || c > 255 || d > 255) return false;
  return candidate != "127.0.0.1" && candidate != "0.0.0.0";
}

void append_scrubbed_word(std::string_view word, std::string& out) {
  const std::string_view core = trim_word_punctuation(word);
  // Counts the bytes trimmed in front, which needs `core` to point into `word` even when it is
  // empty.
  const std::size_t lead = static_cast<std::size_t>(core.data() - word.data());
  const std::string_view before = word.substr(0, lead);
  const std::string_view after = word.substr(lead + core.size());
  if (core.find('@') != std::string_view::npos && is_email_address(core)) {
    out.append(before).append(kEmailMarker).append(after);
    return;
  }
  const std::string_view candidate = core.substr(0, core.find(':'));
  if (is_masked_ipv4(candidate)) {
    out.append(before).append(kIpv4Marker).append(core.substr(candidate.size())).append(after);
    return;
  }
  out.append(word);
}

/// Pass 3, line by line and word by word; spacing and line feeds come out as they went in.
std::string scrub_words(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t cut = find_any_of(text, start, " \n");
    const std::size_t end = cut == std::string_view::npos ? text.size() : cut;
    // Two separators in a row give an empty word here, which appends nothing, so the spacing
    // survives.
    append_scrubbed_word(text.substr(start, end - start), out);
    if (cut == std::string_view::npos) break;
    out.push_back(text[cut]);
    start = cut + 1;
  }
  return out;
}

}  // namespace

std::string scrub_crash_text(std::string_view text) {
  // The stops differ because a token may contain '/', '\\' or ':', while a user name ends there.
  static constexpr RunStops segment("/\\\"':");
  static constexpr RunStops token("\"',");
  std::string work = tavo::to_valid_utf8(text);
  for (std::string_view prefix : kHomePrefixes) {
    replace_runs_after(work, prefix, segment, kUserMarker);
  }
  for (std::string_view marker : kBearerMarkers) {
    replace_runs_after(work, marker, token, kRedactedMarker);
  }
  return scrub_words(work);
}

std::string truncate_chars(std::string_view text, std::size_t count) {
  // Repair comes before counting, as each U+FFFD counts as a character; valid text skips that
  // copy.
  if (tavo::is_valid_utf8(text)) return std::string(tavo::first_chars(text, count));
  return std::string(tavo::first_chars(tavo::to_valid_utf8(text), count));
}

}  // namespace tavo::crash
