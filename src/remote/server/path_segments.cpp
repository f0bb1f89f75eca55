#include "remote/server/path_segments.hpp"

#include <locale.h>
#include <wctype.h>

#include "base/utf8.hpp"

namespace tavo::remote::server {
namespace {

constexpr std::string_view kNulSegment = "INVALID_PATH: NUL byte in path segment is forbidden";
constexpr std::string_view kTraversal = "PATH_TRAVERSAL_FORBIDDEN: path traversal ('..') is forbidden";
constexpr std::string_view kColon =
    "INVALID_PATH: ':' in path segment (NTFS ADS / drive escape) is forbidden";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// The length of the drive prefix of `text` ("X:" or "/X:" followed by the end or a
// separator in `seps`), or 0 when it has none.
std::size_t drive_prefix_length(std::string_view text, std::string_view seps) {
  const std::size_t at = !text.empty() && text[0] == '/' ? 1 : 0;
  if (text.size() < at + 2 || !is_ascii_letter(text[at]) || text[at + 1] != ':') return 0;
  if (text.size() == at + 2 || seps.find(text[at + 2]) != std::string_view::npos) return at + 2;
  return 0;
}

}  // namespace

std::string_view skip_separators(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_path_separator(text[i])) ++i;
  return text.substr(i);
}

std::string_view drop_extended_prefix(std::string_view text) {
  if (text.starts_with("\\\\?\\") || text.starts_with("//?/")) text.remove_prefix(4);
  return text;
}

namespace {

// The built-in UTF-8 locale of the C library: full Unicode character classes and case
// mappings, whatever the process locale is.
locale_t utf8_locale() {
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l != static_cast<locale_t>(0) ? l : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(text, [&](char32_t cp, std::string_view bytes) {
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
      return;
    }
    const auto lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8_locale()));
    if (lower == cp || lower > 0x10FFFF || (lower >= 0xD800 && lower <= 0xDFFF)) {
      out.append(bytes);
    } else {
      append_utf8(out, lower);
    }
  });
  return out;
}

bool is_unicode_alnum(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return ::iswalnum_l(static_cast<wint_t>(cp), utf8_locale()) != 0;
}

std::string host_path_text(const std::filesystem::path& path) {
  return to_utf8_lossy(path.native());
}

bool is_drive_segment(std::string_view segment) {
  return segment.size() == 2 && is_ascii_letter(segment[0]) && segment[1] == ':';
}

Result<PathSegments> split_validated_segments(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(std::string(kNulSegment));
  PathSegments out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = i;
    while (end < path.size() && !is_path_separator(path[end])) ++end;
    const std::string_view piece = path.substr(i, end - i);
    if (!piece.empty() && piece != ".") {
      if (piece == "..") return fail(std::string(kTraversal));
      if (piece.find(':') != std::string_view::npos) return fail(std::string(kColon));
      out.emplace_back(piece);
    }
    i = end + 1;
  }
  return out;
}

Result<PathSegments> split_win_drive_or_validated_segments(std::string_view path) {
  if (path.empty()) return PathSegments{};
  if (path.find('\0') != std::string_view::npos) return fail(std::string(kNulSegment));
  const std::size_t drive = drive_prefix_length(path, "/\\");
  if (drive == 0) return split_validated_segments(path);
  PathSegments out{std::string{ascii_upper(path[drive - 2]), ':'}};
  TRY(auto rest, split_validated_segments(path.substr(drive)));
  for (auto& s : rest) out.push_back(std::move(s));
  return out;
}

PathKey normalize_host_path_key_and_depth(std::string_view path_text, bool lowercase_all) {
  std::string text(drop_extended_prefix(path_text));
  for (char& c : text)
    if (c == '\\') c = '/';
  std::string_view view = text;
  const std::size_t drive = drive_prefix_length(view, "/");
  std::string prefix;
  bool absolute = false;
  if (drive > 0) {
    prefix = {static_cast<char>(ascii_lower(view.substr(drive - 2, 1))[0]), ':'};
    view.remove_prefix(drive);
  } else {
    absolute = view.starts_with('/');
  }
  const bool lower = drive > 0 || lowercase_all;
  std::vector<std::string> kept;
  std::size_t i = 0;
  while (i <= view.size()) {
    std::size_t end = view.find('/', i);
    if (end == std::string_view::npos) end = view.size();
    const std::string_view piece = view.substr(i, end - i);
    if (piece == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!piece.empty() && piece != ".") {
      kept.push_back(lower ? ascii_lower(piece) : std::string(piece));
    }
    i = end + 1;
  }
  PathKey out;
  out.depth = kept.size();
  std::string joined;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) joined += '/';
    joined += kept[k];
  }
  if (drive > 0) {
    out.key = kept.empty() ? prefix : prefix + "/" + joined;
  } else if (absolute) {
    out.key = "/" + joined;
  } else {
    out.key = std::move(joined);
  }
  return out;
}

PathKey normalize_host_path_key_and_depth(const std::filesystem::path& path, bool lowercase_all) {
  return normalize_host_path_key_and_depth(std::string_view(host_path_text(path)), lowercase_all);
}

bool key_within(std::string_view k, std::string_view root) {
  if (root.empty()) return false;
  if (k == root) return true;
  if (root == "/") return k.starts_with('/');
  return k.size() > root.size() && k.starts_with(root) && k[root.size()] == '/';
}

std::optional<PathPrefix> parse_virtual_prefix(std::string_view path) {
  const std::string_view after = path.size() > 1 && path[0] == '/' ? path.substr(1) : path;
  if (!after.starts_with('@')) return std::nullopt;
  std::size_t end = 1;
  while (end < after.size() && !is_path_separator(after[end])) ++end;
  return PathPrefix{after.substr(1, end - 1), skip_separators(after.substr(end))};
}

std::optional<PathPrefix> parse_dollar_prefix(std::string_view path) {
  if (!path.starts_with('$')) return std::nullopt;
  std::string_view name;
  std::size_t after = 0;
  if (path.size() >= 2 && path[1] == '{') {
    const std::size_t close = path.find('}', 2);
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < path.size() && !is_path_separator(path[close + 1])) return std::nullopt;
    name = path.substr(2, close - 2);
    after = close + 1;
  } else {
    after = 1;
    while (after < path.size() && !is_path_separator(path[after])) ++after;
    name = path.substr(1, after - 1);
  }
  if (name.size() > 3 && (name.starts_with("env:") || name.starts_with("ENV:")))
    name.remove_prefix(4);
  if (name.empty()) return std::nullopt;
  return PathPrefix{name, skip_separators(path.substr(after))};
}

std::optional<PathPrefix> parse_percent_prefix(std::string_view path) {
  if (!path.starts_with('%')) return std::nullopt;
  const std::size_t close = path.find('%', 1);
  if (close == std::string_view::npos || close == 1) return std::nullopt;
  if (close + 1 < path.size() && !is_path_separator(path[close + 1])) return std::nullopt;
  return PathPrefix{path.substr(1, close - 1), skip_separators(path.substr(close + 1))};
}

bool is_temp_virtual_or_env_prefix(std::string_view path) {
  if (auto v = parse_virtual_prefix(path)) {
    const std::string name = ascii_lower(v->name);
    if (name == "tmp" || name == "temp") return true;
  }
  if (auto d = parse_dollar_prefix(path)) {
    const std::string name = ascii_lower(d->name);
    return name == "tmp" || name == "tmpdir" || name == "temp";
  }
  if (auto p = parse_percent_prefix(path)) {
    const std::string name = ascii_lower(p->name);
    return name == "tmp" || name == "temp";
  }
  return false;
}

}  // namespace tavo::remote::server
