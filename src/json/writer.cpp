/*
 * Turns Boost.JSON values, strings and numbers into JSON text. TreeWriter walks a value and writes
 * compact text under the options of a TextForm; the indented form is made afterwards by
 * append_indented, which lays out the finished compact text. count_text follows the same rules to
 * give the length without building the whole text, so a change to what TreeWriter writes must be
 * made there too. Strings pass through append_json_string, whose escapes come from kEscape and
 * whose search for them is scan_plain. The last functions prepare values, for instance by sorting
 * keys.
 */
#include "json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

#include <boost/json/parse.hpp>

#include "base/utf8.hpp"
#include "json/string_scan.hpp"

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

// Meant for bytes that need an escape; for a plain byte, which takes 1, it would answer 2.
std::size_t escape_size(unsigned char c) { return kEscape[c] == 'u' ? 6 : 2; }

// Python's float form: the shortest digits that read back, fixed between 1e-4 and 1e16
// (with ".0" when there is no fraction), scientific outside.
void append_python_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[64];
  // The scientific form is written first because its exponent decides the layout: 0.0001 gives
  // 1e-04 and is then written fixed, 0.00001 gives 1e-05 and is kept so.
  const auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(sci.ptr - buf));
  const auto e = s.find('e');
  int exponent = 0;
  // Two characters are skipped because from_chars takes no plus sign; the minus is put back on the
  // next line. Leading zeros do no harm, so 05 reads as 5.
  std::from_chars(s.data() + e + 2, s.data() + s.size(), exponent);  // after "e+" or "e-"
  if (s[e + 1] == '-') exponent = -exponent;
  if (exponent < -4 || exponent >= 16) {
    out.append(s);
    return;
  }
  // This overwrites `buf`, so the view `s` must not be used from here on. 1e15 has no point in
  // this form and gets ".0" added, while 1e16 has already left through the branch above.
  const auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  const std::string_view f(buf, static_cast<std::size_t>(fixed.ptr - buf));
  out.append(f);
  if (f.find('.') == std::string_view::npos) out.append(".0");
}

// After the opening quote of a string at `i - 1` of compact text: copies the rest of the
// string through its closing quote; gives the offset after it.
std::size_t copy_string_rest(std::string& out, std::string_view text, std::size_t i) {
  for (;;) {
    const std::size_t stop = scan_plain(text, i);
    out.append(text.data() + i, stop - i);
    if (stop == text.size()) return stop;
    const char c = text[stop];
    out.push_back(c);
    i = stop + 1;
    if (c == '"') return i;
    // The byte after a backslash is copied unjudged, so the quote in \" does not end the string.
    if (c == '\\' && i < text.size()) out.push_back(text[i++]);
  }
}

// Works on bytes alone and expects text with no white space outside strings. Strings are copied
// whole, so a brace, comma or colon inside one does not change the layout. For {"a":[1]} the depth
// goes 1, 2, 1, 0 and the 1 stands behind four spaces.
void append_indented(std::string& out, std::string_view compact) {
  std::size_t depth = 0;
  const auto newline = [&] {
    out.push_back('\n');
    out.append(2 * depth, ' ');
  };
  for (std::size_t i = 0; i < compact.size();) {
    const char c = compact[i++];
    out.push_back(c);
    switch (c) {
      case '"': i = copy_string_rest(out, compact, i); break;
      case '{':
      case '[':
        // Only a closing byte right behind the opening one marks an empty container, and it is
        // consumed here so that the branch for closing brackets does not see it.
        if (i < compact.size() && (compact[i] == '}' || compact[i] == ']')) {
          out.push_back(compact[i++]);  // {} and [] stay on one line
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        // The bracket was already written above; it is taken back so that the line break and the
        // smaller indent come before it.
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
}

using Member = boost::json::key_value_pair;

// The members of `o` but `skip`, in ascending byte order of their keys.
void sorted_members(const boost::json::object& o, std::string_view skip, std::vector<const Member*>& out) {
  out.clear();
  out.reserve(o.size());
  for (const auto& m : o) {
    // The emptiness test keeps a member whose key is the empty string when no key is to be
    // skipped.
    if (skip.empty() || m.key() != skip) out.push_back(&m);
  }
  const auto by_key = [](const Member* a, const Member* b) {
    // string_view compares bytes as unsigned, so keys starting with a non-ASCII UTF-8 byte come
    // after all ASCII ones.
    return std::string_view(a->key()) < std::string_view(b->key());
  };
  // Most objects are small, and many already in order.
  if (!std::is_sorted(out.begin(), out.end(), by_key)) std::sort(out.begin(), out.end(), by_key);
}

// Writes compact text only and does not look at `indented`. It keeps a reference to the form,
// which must live as long as the writer.
class TreeWriter {
 public:
  TreeWriter(std::string& out, const TextForm& form) : out_(out), form_(form) {}

  void value(const boost::json::value& v, bool top) {
    switch (v.kind()) {
      case boost::json::kind::object: object(v.get_object(), top); return;
      case boost::json::kind::array: array(v.get_array()); return;
      case boost::json::kind::string: string(v.get_string()); return;
      case boost::json::kind::int64: append_signed(out_, v.get_int64()); return;
      case boost::json::kind::uint64: append_unsigned(out_, v.get_uint64()); return;
      case boost::json::kind::double_:
        if (form_.python_floats) {
          append_python_double(out_, v.get_double());
        } else {
          append_double(out_, v.get_double());
        }
        return;
      case boost::json::kind::bool_: out_.append(v.get_bool() ? "true" : "false"); return;
      case boost::json::kind::null: out_.append("null"); return;
    }
  }

 private:
  void string(std::string_view s) {
    if (form_.repair_utf8 && !is_valid_utf8(s)) {
      append_json_string(out_, to_valid_utf8(s));
    } else {
      append_json_string(out_, s);
    }
  }

  void object(const boost::json::object& o, bool top) {
    // `top` is true just for the root value, so a member of the same name deeper down, or in an
    // object inside a root array, is written.
    const std::string_view skip = top ? form_.skip_top_key : std::string_view{};
    out_.push_back('{');
    bool first = true;
    const auto member = [&](const Member& m) {
      if (!first) out_.push_back(',');
      first = false;
      string(m.key());
      out_.push_back(':');
      value(m.value(), false);
    };
    if (!form_.sorted_keys) {
      for (const auto& m : o) {
        if (skip.empty() || m.key() != skip) member(m);
      }
    } else {
      // One member list per level, reused across the objects of that level.
      if (scratch_.size() <= depth_) scratch_.resize(depth_ + 1);
      // The list is moved out while in use because a nested object may resize scratch_, which
      // would leave a reference into it dangling. It is moved back after the loop, so the next
      // object at this depth finds its capacity.
      auto members = std::move(scratch_[depth_]);
      sorted_members(o, skip, members);
      ++depth_;
      for (const Member* m : members) member(*m);
      --depth_;
      scratch_[depth_] = std::move(members);
    }
    out_.push_back('}');
  }

  void array(const boost::json::array& a) {
    out_.push_back('[');
    bool first = true;
    for (const auto& item : a) {
      if (!first) out_.push_back(',');
      first = false;
      value(item, false);
    }
    out_.push_back(']');
  }

  std::string& out_;
  const TextForm& form_;
  std::vector<std::vector<const Member*>> scratch_;
  std::size_t depth_ = 0;
};

// Must choose between repaired and unrepaired text just as TreeWriter::string does, or the count
// would not match what is written.
std::size_t string_text_size(std::string_view s, const TextForm& form) {
  return form.repair_utf8 && !is_valid_utf8(s) ? json_string_size(to_valid_utf8(s)) : json_string_size(s);
}

// Adds the size of `v` to `n`, which only grows, so once it is past `cap` the answer is settled
// and the walk can stop. Key order is ignored, as it does not change the length.
void count_text(const boost::json::value& v, const TextForm& form, bool top, std::size_t cap, std::size_t& n) {
  if (n > cap) return;
  if (const auto* o = v.if_object()) {
    const std::string_view skip = top ? form.skip_top_key : std::string_view{};
    std::size_t members = 0;
    for (const auto& m : *o) {
      if (!skip.empty() && m.key() == skip) continue;
      ++members;
      // The key with its quotes and escapes, and 1 for the colon. {"a":1} counts 3 + 1 for the
      // key, 1 for the value and 2 for the braces, 7 in all.
      n += string_text_size(m.key(), form) + 1;
      count_text(m.value(), form, false, cap, n);
      if (n > cap) return;
    }
    // Braces and commas come last because only now is it known how many members were not skipped.
    n += 2 + (members == 0 ? 0 : members - 1);
  } else if (const auto* a = v.if_array()) {
    n += 2 + (a->empty() ? 0 : a->size() - 1);
    for (const auto& item : *a) {
      count_text(item, form, false, cap, n);
      if (n > cap) return;
    }
  } else if (const auto* s = v.if_string()) {
    n += string_text_size(*s, form);
  } else {
    // Numbers, booleans and null are short, so they are really written and measured, which keeps
    // the float options right without a second set of rules.
    std::string text;
    TreeWriter{text, form}.value(v, false);
    n += text.size();
  }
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
  // JSON has no infinity or NaN, so null stands in their place.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
  // An exponent also marks a floating number, so 1e+30 gets nothing added. The digits are the
  // shortest for the type F: 0.1f is written 0.1 and not with the digits of its double value.
  if (std::string_view(buf, end - buf).find_first_of(".e") == std::string_view::npos) {
    out.append(".0");
  }
}

}  // namespace

// `s` must not point into `out`, whose storage can move while `s` is still being read.
void append_json_string(std::string& out, std::string_view s) {
  // Blocks are written straight into the string's storage: a block of n bytes takes at most
  // 6n escaped, so no byte checks for room, and a run of bytes that need escapes (source
  // code, quoted dialogue) costs no scan each.
  constexpr std::size_t kBlock = 4096;
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t stop = std::min(s.size(), i + kBlock);
    // Cut at the end but not at the start, so offsets in the block are offsets in `s` and the scan
    // cannot run past `stop`. A UTF-8 sequence split between two blocks is harmless, as its bytes
    // are copied unchanged.
    const std::string_view block = s.substr(0, stop);
    const std::size_t before = out.size();
    out.resize_and_overwrite(before + 6 * (stop - i), [&](char* buf, std::size_t) {
      char* d = buf + before;
      while (i < stop) {
        const std::size_t plain = scan_plain(block, i);
        // Sixteen bytes are copied even for a run of 5, but `d` moves on by 5 only, so the surplus
        // is overwritten or cut off at the end. The second test keeps the read inside the block.
        if (plain - i <= 16 && stop - i >= 16) {
          std::memcpy(d, s.data() + i, 16);  // a fixed copy costs less than a call; the room is there
        } else {
          std::memcpy(d, s.data() + i, plain - i);
        }
        d += plain - i;
        i = plain;
        // Takes a run of escaped bytes without scanning again. scan_plain and kEscape must agree
        // on which bytes need an escape: if the scan stopped at a byte whose entry is 0, `i` would
        // not advance and the outer loop would not end.
        for (; i < stop; ++i) {
          const auto c = static_cast<unsigned char>(s[i]);
          const char esc = kEscape[c];
          if (esc == 0) break;
          if (esc == 'u') {
            const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            std::memcpy(d, u, sizeof u);
            d += sizeof u;
          } else {
            d[0] = '\\';
            d[1] = esc;
            d += 2;
          }
        }
      }
      // The length really used; the string is cut to it, and the rest of the sixfold room is given
      // up.
      return static_cast<std::size_t>(d - buf);
    });
  }
  out.push_back('"');
}

// Starts at 2 for the quotes. A text of a, a quote and b gives 2 + 1 + 2 + 1 = 6, the length
// append_json_string would add.
std::size_t json_string_size(std::string_view s) {
  std::size_t n = 2;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t stop = scan_plain(s, i);
    n += stop - i;
    if (stop == s.size()) break;
    n += escape_size(static_cast<unsigned char>(s[stop]));
    i = stop + 1;
  }
  return n;
}

bool json_string_is_plain(std::string_view s) { return scan_plain(s, 0) == s.size(); }

void append_unsigned(std::string& out, std::uint64_t v) { append_number(out, v); }

void append_signed(std::string& out, std::int64_t v) { append_number(out, v); }

void append_float(std::string& out, float v) { append_floating(out, v); }

void append_double(std::string& out, double v) { append_floating(out, v); }

void append_value_text(std::string& out, const boost::json::value& v) { append_value_text(out, v, TextForm{}); }

void append_value_text(std::string& out, const boost::json::value& v, const TextForm& form) {
  if (form.indented) {
    TextForm compact = form;
    compact.indented = false;
    // The compact text needs a string of its own, since append_indented reads it while writing to
    // `out`, which may already hold other text.
    std::string flat;
    TreeWriter{flat, compact}.value(v, true);
    append_indented(out, flat);
    return;
  }
  TreeWriter{out, form}.value(v, true);
}

std::string value_text(const boost::json::value& v, const TextForm& form) {
  std::string out;
  append_value_text(out, v, form);
  return out;
}

std::size_t value_text_size(const boost::json::value& v, const TextForm& form, std::size_t cap) {
  std::size_t n = 0;
  count_text(v, form, true, cap, n);
  return n;
}

std::string serialize_value_text(const boost::json::value& v) {
  std::string out;
  append_value_text(out, v);
  return out;
}

// Goes through the shortest decimal digits of the float: 0.1f becomes the double 0.1, where a
// plain conversion would give 0.10000000149011612.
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

// Sorts at every level, arrays included, by recursion, so the depth of `v` sets the stack it
// needs.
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
    // The value is sorted while still in place, before the next line moves it out of the object.
    sort_keys(member.value());
    members.emplace_back(std::string(member.key()), std::move(member.value()));
  }
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // Uses the same storage as the old object, so that the assignment at the end can take the
  // members over; between different storages Boost.JSON copies. Members keep their order of
  // insertion, so adding them sorted is what makes the object sorted.
  boost::json::object sorted(o->storage());
  sorted.reserve(members.size());
  for (auto& [key, value] : members) sorted.emplace(key, std::move(value));
  *o = std::move(sorted);
}

boost::json::value raw_json_value(const RawJson& raw) {
  // The text is well-formed and no deeper than kMaxDepth by construction; a failure here
  // would be a broken invariant, and null is the value that loses least.
  boost::json::parse_options options;
  // The parser has a nesting limit of its own by default, so it is set to the one RawJson keeps.
  options.max_depth = RawJson::kMaxDepth;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(raw.text(), ec, {}, options);
  if (ec) return nullptr;
  sort_keys(v);
  return v;
}

std::string indent_json_text(std::string_view compact) {
  std::string out;
  // Half as much again is only a guess at the room for line breaks and spaces; deeper text makes
  // the string grow as usual.
  out.reserve(compact.size() + compact.size() / 2);
  append_indented(out, compact);
  return out;
}

}  // namespace tavo::json
