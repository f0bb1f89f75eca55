#include "json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include <boost/json/parse.hpp>

#include "base/word_bytes.hpp"

namespace tavo::json {
namespace {

// 0: the byte stands as it is; 'u': \u00xx; any other: a backslash and that letter.
// The same table as Boost.JSON's serializer, so both forms escape alike.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// Whether any of the eight bytes of `w` needs an escape: below 0x20, '"' or '\\'.
constexpr bool word_needs_escape(std::uint64_t w) {
  return word_has_byte_below(w, 0x20) || word_has_byte(w, '"') || word_has_byte(w, '\\');
}

template <class N>
void append_number(std::string& out, N value) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// A whole number keeps a fractional part ("12.0"), so that a reader sees a floating
// point number, as it does in the tree form.
template <class F>
void append_floating(std::string& out, F value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
  if (std::string_view(buf, end - buf).find_first_of(".e") == std::string_view::npos) {
    out.append(".0");
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  // Blocks are written straight into the string's storage: a block of n bytes takes at most
  // 6n escaped, so no byte checks for room, and a text dense with escapes (source code,
  // quoted dialogue) costs no call per escape.
  constexpr std::size_t kBlock = 4096;
  out.push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p != end) {
    const char* const stop = p + std::min<std::size_t>(kBlock, static_cast<std::size_t>(end - p));
    const std::size_t before = out.size();
    out.resize_and_overwrite(before + 6 * static_cast<std::size_t>(stop - p), [&](char* buf, std::size_t) {
      char* d = buf + before;
      while (p != stop) {
        // Long runs of plain text (base64 payloads) are copied eight bytes at a time.
        while (stop - p >= 8 && !word_needs_escape(load_word(p))) {
          std::memcpy(d, p, 8);
          d += 8;
          p += 8;
        }
        if (p == stop) break;
        const auto c = static_cast<unsigned char>(*p++);
        const char esc = kEscape[c];
        if (esc == 0) {
          *d++ = static_cast<char>(c);
        } else if (esc == 'u') {
          const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          std::memcpy(d, u, sizeof u);
          d += sizeof u;
        } else {
          d[0] = '\\';
          d[1] = esc;
          d += 2;
        }
      }
      return static_cast<std::size_t>(d - buf);
    });
  }
  out.push_back('"');
}

std::size_t json_string_size(std::string_view s) {
  std::size_t n = 2;
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p != end) {
    while (end - p >= 8 && !word_needs_escape(load_word(p))) {
      n += 8;
      p += 8;
    }
    if (p == end) break;
    const char esc = kEscape[static_cast<unsigned char>(*p++)];
    n += esc == 0 ? 1 : esc == 'u' ? 6 : 2;
  }
  return n;
}

bool json_string_is_plain(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  for (; end - p >= 8; p += 8)
    if (word_needs_escape(load_word(p))) return false;
  for (; p != end; ++p)
    if (kEscape[static_cast<unsigned char>(*p)] != 0) return false;
  return true;
}

void append_unsigned(std::string& out, std::uint64_t v) { append_number(out, v); }

void append_signed(std::string& out, std::int64_t v) { append_number(out, v); }

void append_float(std::string& out, float v) { append_floating(out, v); }

void append_double(std::string& out, double v) { append_floating(out, v); }

void append_value_text(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& member : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, member.key());
        out.push_back(':');
        append_value_text(out, member.value());
      }
      out.push_back('}');
      return;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_value_text(out, item);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::string: append_json_string(out, v.get_string()); return;
    case boost::json::kind::int64: append_signed(out, v.get_int64()); return;
    case boost::json::kind::uint64: append_unsigned(out, v.get_uint64()); return;
    case boost::json::kind::double_: append_double(out, v.get_double()); return;
    case boost::json::kind::bool_: out.append(v.get_bool() ? "true" : "false"); return;
    case boost::json::kind::null: out.append("null"); return;
  }
}

std::string serialize_value_text(const boost::json::value& v) {
  std::string out;
  append_value_text(out, v);
  return out;
}

boost::json::value float_value(float v) {
  if (!std::isfinite(v)) return nullptr;
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  double widened = 0;
  std::from_chars(buf, end, widened);
  return widened;
}

boost::json::value double_value(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

void sort_keys(boost::json::value& v) {
  if (auto* a = v.if_array()) {
    for (auto& item : *a) sort_keys(item);
    return;
  }
  auto* o = v.if_object();
  if (o == nullptr) return;
  std::vector<std::pair<std::string, boost::json::value>> members;
  members.reserve(o->size());
  for (auto& member : *o) {
    sort_keys(member.value());
    members.emplace_back(std::string(member.key()), std::move(member.value()));
  }
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  boost::json::object sorted(o->storage());
  sorted.reserve(members.size());
  for (auto& [key, value] : members) sorted.emplace(key, std::move(value));
  *o = std::move(sorted);
}

boost::json::value raw_json_value(const RawJson& raw) {
  // The text is well-formed and no deeper than kMaxDepth by construction; a failure here
  // would be a broken invariant, and null is the value that loses least.
  boost::json::parse_options options;
  options.max_depth = RawJson::kMaxDepth;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(raw.text(), ec, {}, options);
  if (ec) return nullptr;
  sort_keys(v);
  return v;
}

std::string indent_json_text(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 2);
  std::size_t depth = 0;
  const auto newline = [&] {
    out.push_back('\n');
    out.append(2 * depth, ' ');
  };
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    out.push_back(c);
    if (in_string) {
      if (c == '\\') {
        if (++i < compact.size()) out.push_back(compact[i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '{':
      case '[':
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);  // {} and [] stay on one line
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        out.pop_back();
        if (depth > 0) --depth;
        newline();
        out.push_back(c);
        break;
      case ',': newline(); break;
      case ':': out.push_back(' '); break;
      default: break;
    }
  }
  return out;
}

}  // namespace tavo::json
