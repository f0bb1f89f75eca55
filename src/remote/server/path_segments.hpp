#pragma once
// Text rules for controller paths on the host: splitting into validated segments, the
// comparison key of a path and the "within" relation on keys, and the recognition of
// temporary-folder prefixes. "/" and "\" are both separators everywhere. Pure text work:
// nothing here touches the file system.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tavo::remote::server {

using PathSegments = std::vector<std::string>;

/// The non-empty pieces of `path` other than "."; fails on a NUL byte anywhere, and at the
/// first piece that is ".." (traversal) or holds ':' (drive escape, NTFS streams).
Result<PathSegments> split_validated_segments(std::string_view path);

/// As split_validated_segments, except that a leading drive ("X:", "X:/...", "/X:",
/// "/X:/...", either separator, letter of either case) becomes the first segment "X:" with
/// the letter upper-cased.
Result<PathSegments> split_win_drive_or_validated_segments(std::string_view path);

/// Whether `segment` is a drive segment "X:" (an ASCII letter and a colon).
bool is_drive_segment(std::string_view segment);

struct PathKey {
  std::string key;
  std::size_t depth = 0;
};

/// The comparison key of a path: "/" separators, "." dropped, ".." removing the last kept
/// segment, a drive as a lower-case "x:" prefix (its segments lower-cased too), every
/// segment lower-cased with `lowercase_all`. Absolute keys begin with "/".
PathKey normalize_host_path_key_and_depth(std::string_view path, bool lowercase_all);
PathKey normalize_host_path_key_and_depth(const std::filesystem::path& path, bool lowercase_all);

/// Whether key `k` lies within key `root`: equal, under "/" when absolute, or below it
/// after a "/". Nothing lies within the empty key.
bool key_within(std::string_view k, std::string_view root);

/// Whether `path` begins with a prefix naming the temporary folder: "@tmp" or "@temp"
/// (after one optional "/"), "$TMP", "$TEMP", "$TMPDIR" (also "${...}" and "env:" forms),
/// "%TMP%" or "%TEMP%". Names compare without ASCII case.
bool is_temp_virtual_or_env_prefix(std::string_view path);

/// A named prefix of a controller path and what follows it (leading separators removed).
struct PathPrefix {
  std::string_view name;
  std::string_view rest;
};

/// "@name..." after one optional leading "/" (when the text is longer than one
/// character); the name runs to the first separator. Names are returned as written.
std::optional<PathPrefix> parse_virtual_prefix(std::string_view path);

/// "$NAME..." (the name runs to the first separator) or "${NAME}" followed by the end or
/// a separator; an "env:"/"ENV:" lead is dropped from names longer than three characters.
/// None for other texts and for an empty name.
std::optional<PathPrefix> parse_dollar_prefix(std::string_view path);

/// "%NAME%" followed by the end or a separator; none for other texts and an empty name.
std::optional<PathPrefix> parse_percent_prefix(std::string_view path);

/// `text` (valid UTF-8) with every character lower-cased by the Unicode simple mapping.
std::string unicode_lower(std::string_view text);

/// Whether code point `cp` is a Unicode letter or digit.
bool is_unicode_alnum(char32_t cp);

/// Calls `fn(cp, bytes)` for each character of valid UTF-8 `text`.
template <class Fn>
void for_each_char(std::string_view text, Fn fn);

/// A host path as text, invalid UTF-8 replaced.
std::string host_path_text(const std::filesystem::path& path);

inline bool is_path_separator(char c) { return c == '/' || c == '\\'; }

/// `text` without its leading run of separators.
std::string_view skip_separators(std::string_view text);

/// `text` without a leading extended-length prefix "\\?\" or "//?/".
std::string_view drop_extended_prefix(std::string_view text);

template <class Fn>
void for_each_char(std::string_view text, Fn fn) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; k < n && i + k < text.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    fn(cp, text.substr(i, n));
    i += n;
  }
}

}  // namespace tavo::remote::server
