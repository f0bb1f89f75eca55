// Cleaning terminal output, PowerShell's CLIXML error stream and requested working
// directories.

#include "remote/pty/output_clean.hpp"

#include <unistd.h>

#include <cstring>

#include "base/hex.hpp"
#include "base/utf8.hpp"

extern char** environ;

namespace tavo::remote::pty {
namespace {

constexpr std::string_view kClixmlMarker = "#< CLIXML";

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

/// The code point at `pos` of valid UTF-8 `s` and its length.
std::pair<std::uint32_t, std::size_t> code_point_at(std::string_view s, std::size_t pos) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[pos + i]); };
  const std::uint8_t b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xE0) return {((b0 & 0x1Fu) << 6) | (b(1) & 0x3Fu), 2};
  if (b0 < 0xF0) return {((b0 & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu), 3};
  return {((b0 & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu),
          4};
}

bool is_dropped_control(std::uint32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F || (c >= 0x80 && c <= 0x9F);
}

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

std::size_t skip_spaces_and_tabs(std::string_view s, std::size_t pos) {
  while (pos < s.size() && is_space_or_tab(s[pos])) ++pos;
  return pos;
}

/// `pos` past one CR LF or one LF there, if any.
std::size_t skip_one_line_end(std::string_view s, std::size_t pos) {
  if (s.substr(pos).starts_with("\r\n")) return pos + 2;
  if (pos < s.size() && s[pos] == '\n') return pos + 1;
  return pos;
}

bool is_xml_white_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_end_ascii(std::string_view s) {
  while (!s.empty() && is_xml_white_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_xml_white_space(s.front())) s.remove_prefix(1);
  return trim_end_ascii(s);
}

bool is_self_closing(std::string_view tag) { return trim_end_ascii(tag).ends_with('/'); }

/// Whether `tag` is named exactly `name`, or `name` followed by white space.
bool tag_named(std::string_view tag, std::string_view name) {
  return tag == name || (tag.starts_with(name) && tag.size() > name.size() &&
                         is_xml_white_space(tag[name.size()]));
}

bool has_s_attribute(std::string_view tag, std::string_view value) {
  const std::string lower = ascii_lower(tag);
  const std::string dq = "s=\"" + std::string(value) + "\"";
  const std::string sq = "s='" + std::string(value) + "'";
  return lower.find(dq) != std::string::npos || lower.find(sq) != std::string::npos;
}

/// The code point of an XML reference body ("lt", "#x41", "#65", ...), or none.
std::optional<std::uint32_t> xml_reference(std::string_view name) {
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "amp") return '&';
  if (name == "quot") return '"';
  if (name == "apos") return '\'';
  if (!name.starts_with('#')) return std::nullopt;
  name.remove_prefix(1);
  int base = 10;
  if (!name.empty() && (name.front() == 'x' || name.front() == 'X')) {
    base = 16;
    name.remove_prefix(1);
  }
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : name) {
    const bool ok = base == 16 ? is_hex_digit(c) : (c >= '0' && c <= '9');
    if (!ok) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(hex_digit_value(c));
    if (value > 0x10FFFF) return std::nullopt;
  }
  if (value >= 0xD800 && value <= 0xDFFF) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string decode_xml_references(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    const std::size_t semi = s.find(';', i + 1);
    if (semi != std::string_view::npos && semi - i - 1 >= 1 && semi - i - 1 <= 12) {
      if (auto cp = xml_reference(s.substr(i + 1, semi - i - 1))) {
        append_utf8(out, *cp);
        i = semi + 1;
        continue;
      }
    }
    out += '&';
    ++i;
  }
  return out;
}

std::string decode_hex_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto v = s[i] == '_' ? parse_clixml_hex_escape(s.substr(i)) : std::nullopt;
    if (v && (*v < 0xD800 || *v > 0xDFFF)) {
      append_utf8(out, *v);
      i += 7;
      continue;
    }
    if (v && *v <= 0xDBFF) {
      const auto low = parse_clixml_hex_escape(s.substr(i + 7));
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        append_utf8(out, 0x10000u + ((static_cast<std::uint32_t>(*v) - 0xD800u) << 10) +
                             (static_cast<std::uint32_t>(*low) - 0xDC00u));
        i += 14;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

std::string crlf_to_lf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

struct Tag {
  std::size_t open = 0;   // position of '<'
  std::size_t close = 0;  // position of '>'
  std::string_view text;  // between them
};

std::optional<Tag> next_tag(std::string_view block, std::size_t from) {
  const std::size_t lt = block.find('<', from);
  if (lt == std::string_view::npos) return std::nullopt;
  const std::size_t gt = block.find('>', lt + 1);
  if (gt == std::string_view::npos) return std::nullopt;
  return Tag{lt, gt, block.substr(lt + 1, gt - lt - 1)};
}

/// Past the end of a progress object whose opening tag ends at `from`.
std::size_t skip_object(std::string_view block, std::size_t from) {
  int depth = 1;
  std::size_t pos = from;
  while (depth > 0) {
    const auto tag = next_tag(block, pos);
    if (!tag) return block.size();
    const std::string_view t = trim_ascii(tag->text);
    if (tag_named(t, "Obj") && !is_self_closing(tag->text)) {
      ++depth;
    } else if (t == "/Obj" || t.starts_with("/Obj ")) {
      --depth;
    }
    pos = tag->close + 1;
  }
  return pos;
}

/// The text of the error and warning records of one <Objs> block.
std::string extract_clixml_block(std::string_view block) {
  std::string text;
  std::size_t pos = 0;
  while (auto tag = next_tag(block, pos)) {
    const std::size_t after = tag->close + 1;
    pos = after;
    if (is_self_closing(tag->text)) continue;
    if (tag_named(tag->text, "Obj")) {
      if (has_s_attribute(tag->text, "progress")) pos = skip_object(block, after);
    } else if (tag_named(tag->text, "PR")) {
      const std::size_t end = block.find("</PR>", after);
      if (end != std::string_view::npos) pos = end + 5;
    } else if (tag->text.size() >= 2 && tag->text[0] == 'S' &&
               is_xml_white_space(tag->text[1])) {
      const bool wanted = has_s_attribute(tag->text, "error") ||
                          has_s_attribute(tag->text, "warning");
      const std::size_t end = block.find("</S>", after);
      if (end == std::string_view::npos) continue;
      if (wanted) {
        std::string content(block.substr(after, end - after));
        if (content.find('&') != std::string::npos) content = decode_xml_references(content);
        text += crlf_to_lf(decode_hex_escapes(content));
      }
      pos = end + 4;
    }
  }
  return text;
}

}  // namespace

std::string strip_ansi_for_incremental(std::span<const std::uint8_t> bytes) {
  return strip_ansi_for_incremental(as_text(bytes));
}

std::string strip_ansi_for_incremental(std::string_view bytes) {
  const std::string text = to_utf8_lossy(bytes);
  std::string out;
  out.reserve(text.size());
  enum class Mode { text, csi, osc } mode = Mode::text;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [c, len] = code_point_at(text, i);
    const std::size_t next = i + len;
    auto next_byte = [&]() -> int { return next < text.size() ? static_cast<unsigned char>(text[next]) : -1; };
    switch (mode) {
      case Mode::csi:
        if (c >= 0x40 && c <= 0x7E) mode = Mode::text;
        i = next;
        continue;
      case Mode::osc:
        if (c == 0x07) {
          mode = Mode::text;
        } else if (c == 0x1B) {
          // ESC \ ends the command; ESC and any other character are dropped inside it.
          if (next_byte() == '\\') mode = Mode::text;
          i = next_byte() < 0 ? next : next + code_point_at(text, next).second;
          continue;
        }
        i = next;
        continue;
      case Mode::text: break;
    }
    if (c == 0x1B) {
      const int n = next_byte();
      if (n == '[') {
        mode = Mode::csi;
        i = next + 1;
      } else if (n == ']') {
        mode = Mode::osc;
        i = next + 1;
      } else {
        i = n < 0 ? next : next + code_point_at(text, next).second;
      }
      continue;
    }
    if (c == '\r') {
      out += '\n';
      i = next_byte() == '\n' ? next + 1 : next;
      continue;
    }
    if (!is_dropped_control(c)) out.append(text, i, len);
    i = next;
  }
  return out;
}

std::string decode_pipe_bytes_smart(std::span<const std::uint8_t> bytes) {
  return to_utf8_lossy(as_text(bytes));
}

std::optional<std::uint16_t> parse_clixml_hex_escape(std::span<const std::uint8_t> bytes) {
  return parse_clixml_hex_escape(as_text(bytes));
}

std::optional<std::uint16_t> parse_clixml_hex_escape(std::string_view b) {
  if (b.size() < 7 || b[0] != '_' || (b[1] != 'x' && b[1] != 'X') || b[6] != '_')
    return std::nullopt;
  std::uint16_t value = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    if (!is_hex_digit(b[i])) return std::nullopt;
    value = static_cast<std::uint16_t>((value << 4) | hex_digit_value(b[i]));
  }
  return value;
}

std::string strip_powershell_clixml(std::string_view text) {
  if (text.find(kClixmlMarker) == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  std::size_t marker;
  while ((marker = text.find(kClixmlMarker, pos)) != std::string_view::npos) {
    out.append(text, pos, marker - pos);
    const std::size_t line_end = skip_one_line_end(text, skip_spaces_and_tabs(text, marker + kClixmlMarker.size()));
    const std::size_t body = skip_spaces_and_tabs(text, line_end);
    if (!text.substr(body).starts_with("<Objs")) {
      pos = line_end;  // the marker line alone is dropped
      continue;
    }
    const std::size_t close = text.find("</Objs>", body);
    const std::size_t end = close == std::string_view::npos ? text.size() : close + 7;
    const std::string extracted = extract_clixml_block(text.substr(body, end - body));
    pos = extracted.empty() || extracted.ends_with('\n') ? skip_one_line_end(text, end) : end;
    out += extracted;
  }
  out.append(text, pos);
  return out;
}

EnvList process_environment() {
  EnvList env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(to_utf8_lossy(entry.substr(0, eq)), to_utf8_lossy(entry.substr(eq + 1)));
  }
  return env;
}

std::string normalize_exec_cwd_string(std::string_view requested, std::string_view home_bytes,
                                      bool windows_style, const EnvList& env) {
  const std::string_view trimmed = trim_white_space(requested);
  if (trimmed.empty()) return {};
  const std::string home = to_utf8_lossy(home_bytes);

  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [k, v] : env)
      if (k == name) return v;
    for (const auto& [k, v] : env)
      if (ascii_iequals(k, name)) return v;
    if (ascii_iequals(name, "HOME") || ascii_iequals(name, "USERPROFILE")) return home;
    return std::nullopt;
  };
  auto valid_name = [](std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) return false;
    }
    return true;
  };

  std::string s;
  std::size_t pos = 0;
  std::size_t pct;
  while ((pct = trimmed.find('%', pos)) != std::string_view::npos) {
    s.append(trimmed, pos, pct - pos);
    const std::size_t close = trimmed.find('%', pct + 1);
    if (close != std::string_view::npos) {
      const std::string_view name = trimmed.substr(pct + 1, close - pct - 1);
      if (valid_name(name)) {
        if (auto value = lookup(name)) {
          s += *value;
          pos = close + 1;
          continue;
        }
      }
    }
    s += '%';
    pos = pct + 1;
  }
  s.append(trimmed, pos);

  if (s == "~") {
    s = home;
  } else if (s.starts_with("~/") || s.starts_with("~\\")) {
    const std::string rest = s.substr(2);
    if (rest.starts_with('/') || home.empty()) {
      s = rest;
    } else {
      s = home + (home.ends_with('/') ? "" : "/") + rest;
    }
  }

  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.size() > 2 && (s[0] == '/' || s[0] == '\\') && is_letter(s[1]) && s[2] == ':' &&
      (s.size() == 3 || s[3] == '/' || s[3] == '\\')) {
    s.erase(0, 1);
  }
  if (windows_style || (s.size() >= 2 && is_letter(s[0]) && s[1] == ':')) {
    for (char& c : s)
      if (c == '/') c = '\\';
    if (s.size() == 2 && is_letter(s[0]) && s[1] == ':') s += '\\';
  }
  return s;
}

std::string normalize_exec_cwd_string(std::string_view requested, std::string_view home,
                                      bool windows_style) {
  return normalize_exec_cwd_string(requested, home, windows_style, process_environment());
}

}  // namespace tavo::remote::pty
