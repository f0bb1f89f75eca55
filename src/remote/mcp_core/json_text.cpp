#include "remote/mcp_core/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "base/utf8.hpp"
#include "base/word_bytes.hpp"
#include "json/writer.hpp"

namespace tavo::remote::mcp_core {
namespace {

using Member = boost::json::key_value_pair;

// Members in ascending byte order of their keys; most objects the engine writes are
// small, and many are already in order.
void sorted_members(const boost::json::object& o, std::vector<const Member*>& out, std::string_view skip) {
  out.clear();
  out.reserve(o.size());
  for (const auto& m : o) {
    if (skip.empty() || m.key() != skip) out.push_back(&m);
  }
  const auto by_key = [](const Member* a, const Member* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  };
  if (!std::is_sorted(out.begin(), out.end(), by_key)) std::sort(out.begin(), out.end(), by_key);
}

// Python's float form: the shortest digits that read back, fixed between 1e-4 and 1e16
// (with ".0" when there is no fraction), scientific outside.
void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, sci.ptr - buf);
  const auto e = s.find('e');
  int exponent = 0;
  std::from_chars(s.data() + e + 2, s.data() + s.size(), exponent);  // after "e+" or "e-"
  if (s[e + 1] == '-') exponent = -exponent;
  if (exponent < -4 || exponent >= 16) {
    out.append(s);
    return;
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  const std::string_view f(buf, fixed.ptr - buf);
  out.append(f);
  if (f.find('.') == std::string_view::npos) out.append(".0");
}

void append_string(std::string& out, std::string_view s, bool exact) {
  if (exact || is_valid_utf8(s)) {
    json::append_json_string(out, s);
  } else {
    json::append_json_string(out, to_valid_utf8(s));
  }
}

void append_scalar(std::string& out, const boost::json::value& v, bool exact) {
  switch (v.kind()) {
    case boost::json::kind::string: append_string(out, v.get_string(), exact); return;
    case boost::json::kind::int64: json::append_signed(out, v.get_int64()); return;
    case boost::json::kind::uint64: json::append_unsigned(out, v.get_uint64()); return;
    case boost::json::kind::double_: append_double(out, v.get_double()); return;
    case boost::json::kind::bool_: out.append(v.get_bool() ? "true" : "false"); return;
    default: out.append("null"); return;
  }
}

struct Writer {
  std::string& out;
  bool pretty = false;
  bool exact = false;
  std::string_view skip_top_key;
  std::size_t depth = 0;
  std::vector<std::vector<const Member*>> scratch;  // one member list per level, reused

  void newline() {
    out.push_back('\n');
    out.append(2 * depth, ' ');
  }

  void value(const boost::json::value& v) {
    if (v.is_object()) {
      object(v.get_object());
    } else if (v.is_array()) {
      array(v.get_array());
    } else {
      append_scalar(out, v, exact);
    }
  }

  void object(const boost::json::object& o) {
    if (scratch.size() <= depth) scratch.resize(depth + 1);
    auto members = std::move(scratch[depth]);
    sorted_members(o, members, depth == 0 ? skip_top_key : std::string_view{});
    if (members.empty()) {
      out.append("{}");
      scratch[depth] = std::move(members);
      return;
    }
    out.push_back('{');
    ++depth;
    bool first = true;
    for (const Member* m : members) {
      if (!first) out.push_back(',');
      first = false;
      if (pretty) newline();
      append_string(out, m->key(), exact);
      out.append(pretty ? ": " : ":");
      value(m->value());
    }
    --depth;
    if (pretty) newline();
    out.push_back('}');
    scratch[depth] = std::move(members);
  }

  void array(const boost::json::array& a) {
    if (a.empty()) {
      out.append("[]");
      return;
    }
    out.push_back('[');
    ++depth;
    bool first = true;
    for (const auto& item : a) {
      if (!first) out.push_back(',');
      first = false;
      if (pretty) newline();
      value(item);
    }
    --depth;
    if (pretty) newline();
    out.push_back(']');
  }
};

// Whether any of the eight bytes of `w` is a quotation mark or a reverse solidus.
constexpr bool has_quote_or_backslash(std::uint64_t w) { return word_has_byte(w, '"') || word_has_byte(w, '\\'); }

std::size_t string_size(std::string_view s) {
  return is_valid_utf8(s) ? json::json_string_size(s) : json::json_string_size(to_valid_utf8(s));
}

void count(const boost::json::value& v, std::size_t cap, std::size_t& n) {
  if (n > cap) return;
  if (v.is_object()) {
    const auto& o = v.get_object();
    n += 2 + (o.empty() ? 0 : o.size() - 1);
    for (const auto& m : o) {
      n += string_size(m.key()) + 1;
      count(m.value(), cap, n);
      if (n > cap) return;
    }
  } else if (v.is_array()) {
    const auto& a = v.get_array();
    n += 2 + (a.empty() ? 0 : a.size() - 1);
    for (const auto& item : a) {
      count(item, cap, n);
      if (n > cap) return;
    }
  } else if (v.is_string()) {
    n += string_size(v.get_string());
  } else {
    std::string text;
    append_scalar(text, v, false);
    n += text.size();
  }
}

}  // namespace

std::string pretty_json(const boost::json::value& value) {
  std::string out;
  Writer{.out = out, .pretty = true}.value(value);
  return out;
}

std::string compact_json(const boost::json::value& value) {
  std::string out;
  append_compact_json(out, value);
  return out;
}

void append_compact_json(std::string& out, const boost::json::value& value) { Writer{.out = out}.value(value); }

void append_exact_json(std::string& out, const boost::json::value& value, std::string_view skip_top_key) {
  Writer{.out = out, .exact = true, .skip_top_key = skip_top_key}.value(value);
}

std::size_t compact_json_size(const boost::json::value& value, std::size_t cap) {
  std::size_t n = 0;
  count(value, cap, n);
  return n;
}

bool check_json_depth(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (in_string && !escaped) {
      // Long strings (file contents, pasted text) are skipped eight bytes at a time.
      while (n - i >= 8 && !has_quote_or_backslash(load_word(p + i))) i += 8;
      if (i == n) break;
    }
    const char c = p[i++];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

const boost::json::value* object_member(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

}  // namespace tavo::remote::mcp_core
