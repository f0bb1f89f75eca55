#pragma once
// The one table-driven reader of records. Every value type has a Reader with two entries
// that accept the same inputs and give the same messages:
//   text: straight from the JSON text at a cursor (errors carry their position);
//   tree: from a buffered value (errors carry no position; the enclosing text reader
//         gives them the place where it stands).
// A type with its own reading rules specialises `Reader<T>` next to its declaration.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "json/cursor.hpp"
#include "json/fields.hpp"
#include "json/read_error.hpp"
#include "json/value_tree.hpp"

namespace tavo::json {

/// How a record names itself and which forms it takes.
struct RecordStyle {
  std::string_view prefix;  // "struct " or "struct variant TrpRpcRequest::"
  std::string_view name;
  bool array_form = true;   // plain records also accept an array of their values

  std::string expecting() const {
    std::string s(prefix);
    s += name;
    return s;
  }
};

template <class R>
RecordStyle plain_record_style() {
  return {"struct ", record_name<R>, true};
}

namespace detail {

// Descriptions of the scalar types, as read errors name them.
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else return "integer";
}

// An integer Number into T; false with the message when it does not fit.
template <class T>
bool number_to_integer(const Number& n, T& out, std::string& error,
                       std::string_view name = integer_name<T>()) {
  switch (n.kind) {
    case Number::Kind::u64:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        error = invalid_value(n.unexpected(), name);
        return false;
      }
      out = static_cast<T>(n.u);
      return true;
    case Number::Kind::i64:
      if constexpr (std::is_unsigned_v<T>) {
        error = invalid_value(n.unexpected(), name);
        return false;
      } else {
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
          error = invalid_value(n.unexpected(), name);
          return false;
        }
        out = static_cast<T>(n.i);
        return true;
      }
    case Number::Kind::f64: break;
  }
  error = invalid_type(n.unexpected(), name);
  return false;
}

template <class T>
T number_to_float(const Number& n) {
  switch (n.kind) {
    case Number::Kind::u64: return static_cast<T>(n.u);
    case Number::Kind::i64: return static_cast<T>(n.i);
    case Number::Kind::f64: break;
  }
  return static_cast<T>(n.f);
}

inline bool fail_tree(std::string& error, std::string message) {
  error = std::move(message);
  return false;
}

/// An array form with `total` elements where `read` were wanted: a buffered value names
/// the count it read, a parsed document only that fewer were expected.
inline std::string surplus_elements(ValueRef v, std::size_t total, std::size_t read) {
  return invalid_length(total, v.from_document() ? std::string("fewer elements in array")
                                                 : elements_in_sequence(read));
}

}  // namespace detail

// ---- scalars -------------------------------------------------------------------------

template <>
struct Reader<bool> {
  static bool text(TextCursor& cur, bool& out) {
    int c = cur.peek_ws();
    if (c == 't' || c == 'f') {
      cur.bump();
      out = c == 't';
      return cur.parse_literal(c == 't' ? "rue" : "alse");
    }
    if (c < 0) return cur.fail_next(syntax::eof_value);
    return cur.fail_invalid_type("a boolean");
  }
  static bool tree(ValueRef v, bool& out, std::string& error) {
    if (v.kind() != ValueKind::boolean) {
      return detail::fail_tree(error, invalid_type(v.unexpected(), "a boolean"));
    }
    out = v.boolean();
    return true;
  }
};

template <class T>
struct Reader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  /// `name` is how errors name the type (a field may name itself otherwise).
  static bool text(TextCursor& cur, T& out, std::string_view name = detail::integer_name<T>()) {
    int c = cur.peek_ws();
    if (c == '-' || (c >= '0' && c <= '9')) {
      Number n;
      if (!cur.parse_number(n)) return false;
      std::string error;
      if (!detail::number_to_integer(n, out, error, name)) return cur.fail_here(std::move(error));
      return true;
    }
    if (c < 0) return cur.fail_next(syntax::eof_value);
    return cur.fail_invalid_type(name);
  }
  static bool tree(ValueRef v, T& out, std::string& error,
                   std::string_view name = detail::integer_name<T>()) {
    auto k = v.kind();
    if (k != ValueKind::u64 && k != ValueKind::i64 && k != ValueKind::f64) {
      return detail::fail_tree(error, invalid_type(v.unexpected(), name));
    }
    return detail::number_to_integer(v.number(), out, error, name);
  }
};

template <class T>
struct Reader<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static constexpr std::string_view name = sizeof(T) == 4 ? "f32" : "f64";
  static bool text(TextCursor& cur, T& out) {
    int c = cur.peek_ws();
    if (c == '-' || (c >= '0' && c <= '9')) {
      Number n;
      if (!cur.parse_number(n)) return false;
      out = detail::number_to_float<T>(n);
      return true;
    }
    if (c < 0) return cur.fail_next(syntax::eof_value);
    return cur.fail_invalid_type(name);
  }
  static bool tree(ValueRef v, T& out, std::string& error) {
    auto k = v.kind();
    if (k != ValueKind::u64 && k != ValueKind::i64 && k != ValueKind::f64) {
      return detail::fail_tree(error, invalid_type(v.unexpected(), name));
    }
    out = detail::number_to_float<T>(v.number());
    return true;
  }
};

template <>
struct Reader<std::string> {
  static bool text(TextCursor& cur, std::string& out) {
    int c = cur.peek_ws();
    if (c == '"') {
      std::string_view s;
      if (!cur.parse_string(s)) return false;
      out.assign(s);
      return true;
    }
    if (c < 0) return cur.fail_next(syntax::eof_value);
    return cur.fail_invalid_type("a string");
  }
  static bool tree(ValueRef v, std::string& out, std::string& error) {
    if (v.kind() != ValueKind::string) {
      return detail::fail_tree(error, invalid_type(v.unexpected(), "a string"));
    }
    out.assign(v.string());
    return true;
  }
};

// ---- containers ----------------------------------------------------------------------

template <class T>
struct Reader<std::optional<T>> {
  static bool text(TextCursor& cur, std::optional<T>& out) {
    if (cur.peek_ws() == 'n') {
      cur.bump();
      out.reset();
      return cur.parse_literal("ull");
    }
    return Reader<T>::text(cur, out.emplace());
  }
  static bool tree(ValueRef v, std::optional<T>& out, std::string& error) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return Reader<T>::tree(v, out.emplace(), error);
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static bool text(TextCursor& cur, std::vector<T>& out) {
    int c = cur.peek_ws();
    if (c != '[') {
      if (c < 0) return cur.fail_next(syntax::eof_value);
      return cur.fail_invalid_type("a sequence");
    }
    if (!cur.enter()) return false;
    out.clear();
    bool first = true;
    bool more = false;
    for (;;) {
      if (!cur.next_element(first, more)) return false;
      if (!more) break;
      if (!Reader<T>::text(cur, out.emplace_back())) return false;
    }
    cur.leave();
    return cur.end_seq();
  }
  static bool tree(ValueRef v, std::vector<T>& out, std::string& error) {
    if (v.kind() != ValueKind::array) {
      return detail::fail_tree(error, invalid_type(v.unexpected(), "a sequence"));
    }
    out.clear();
    out.reserve(v.count());
    ValueRef item = v.first();
    for (std::uint32_t k = 0; k < v.count(); ++k, item = item.next()) {
      if (!Reader<T>::tree(item, out.emplace_back(), error)) return false;
    }
    return true;
  }
};

/// Fixed-length arrays: exactly N elements; "an array of length N" (pairs: "a tuple of
/// size 2"). A longer array fails like a positional record: "trailing characters" in the
/// text, "invalid length n, expected N elements in sequence" from a buffered value.
template <class Tuple, std::size_t N>
struct FixedArrayReader {
  static std::string expecting() {
    if constexpr (requires { typename Tuple::first_type; }) {
      return "a tuple of size 2";
    } else {
      return "an array of length " + std::to_string(N);
    }
  }
  template <std::size_t I>
  static auto& element(Tuple& t) {
    return std::get<I>(t);
  }
  static bool text(TextCursor& cur, Tuple& out) {
    int c = cur.peek_ws();
    if (c != '[') {
      if (c < 0) return cur.fail_next(syntax::eof_value);
      return cur.fail_invalid_type(expecting());
    }
    if (!cur.enter()) return false;
    bool first = true;
    bool more = false;
    bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (... && [&] {
        if (!cur.next_element(first, more)) return false;
        if (!more) {
          cur.bump();
          return cur.fail_here(invalid_length(I, expecting()));
        }
        using E = std::remove_cvref_t<decltype(std::get<I>(out))>;
        return Reader<E>::text(cur, std::get<I>(out));
      }());
    }(std::make_index_sequence<N>{});
    if (!ok) return false;
    cur.leave();
    return cur.end_seq();
  }
  static bool tree(ValueRef v, Tuple& out, std::string& error) {
    if (v.kind() != ValueKind::array) return detail::fail_tree(error, invalid_type(v.unexpected(), expecting()));
    const std::uint32_t count = v.count();
    ValueRef item = v.first();
    bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (... && [&] {
        if (I >= count) return detail::fail_tree(error, invalid_length(I, expecting()));
        using E = std::remove_cvref_t<decltype(std::get<I>(out))>;
        bool read = Reader<E>::tree(item, std::get<I>(out), error);
        item = item.next();
        return read;
      }());
    }(std::make_index_sequence<N>{});
    if (!ok) return false;
    if (count > N) return detail::fail_tree(error, detail::surplus_elements(v, count, N));
    return true;
  }
};

template <class T, std::size_t N>
struct Reader<std::array<T, N>> : FixedArrayReader<std::array<T, N>, N> {};
template <class A, class B>
struct Reader<std::pair<A, B>> : FixedArrayReader<std::pair<A, B>, 2> {};

/// Objects read as maps from key to value; a repeated key keeps the later value.
template <class Map>
struct MapReader {
  using mapped = typename Map::mapped_type;
  static bool text(TextCursor& cur, Map& out) {
    int c = cur.peek_ws();
    if (c != '{') {
      if (c < 0) return cur.fail_next(syntax::eof_value);
      return cur.fail_invalid_type("a map");
    }
    if (!cur.enter()) return false;
    out.clear();
    bool first = true;
    bool more = false;
    for (;;) {
      std::string_view key_view;
      if (!cur.next_key(first, more, key_view)) return false;
      if (!more) break;
      std::string key(key_view);
      if (!cur.read_colon()) return false;
      mapped value{};
      if (!Reader<mapped>::text(cur, value)) return false;
      out.insert_or_assign(std::move(key), std::move(value));
    }
    cur.leave();
    return cur.end_map();
  }
  static bool tree(ValueRef v, Map& out, std::string& error) {
    if (v.kind() != ValueKind::object) {
      return detail::fail_tree(error, invalid_type(v.unexpected(), "a map"));
    }
    out.clear();
    ValueRef key = v.first();
    for (std::uint32_t k = 0; k < v.count(); ++k) {
      ValueRef value = key.next();
      mapped m{};
      if (!Reader<mapped>::tree(value, m, error)) return false;
      out.insert_or_assign(std::string(key.string()), std::move(m));
      key = value.next();
    }
    return true;
  }
};

template <class V>
struct Reader<std::map<std::string, V>> : MapReader<std::map<std::string, V>> {};
template <class V>
struct Reader<std::unordered_map<std::string, V>> : MapReader<std::unordered_map<std::string, V>> {};

// ---- enumerations of names -----------------------------------------------------------

/// Reads a name from a list at the cursor: a string, or an object whose one key is the
/// name and whose value is null. Sets `index` into `names`.
bool read_name(TextCursor& cur, std::span<const std::string_view> names, std::size_t& index);
/// The same from a buffered value; the error carries no position.
bool read_name(ValueRef v, std::span<const std::string_view> names, std::size_t& index,
               std::string& error);

template <NamedEnum E>
struct Reader<E> {
  static constexpr auto names = [] {
    constexpr auto& table = enum_read_names<E>;
    std::array<std::string_view, std::size(table)> out{};
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = table[k].name;
    return out;
  }();
  static bool text(TextCursor& cur, E& out) {
    std::size_t index = 0;
    if (!read_name(cur, names, index)) return false;
    out = enum_read_names<E>[index].value;
    return true;
  }
  static bool tree(ValueRef v, E& out, std::string& error) {
    std::size_t index = 0;
    if (!read_name(v, names, index, error)) return false;
    out = enum_read_names<E>[index].value;
    return true;
  }
};

// ---- records -------------------------------------------------------------------------

namespace detail {

template <class R>
constexpr auto field_keys() {
  return record_fields<R>.apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; });
}

template <class R>
inline constexpr auto record_keys = field_keys<R>();

/// For each key index (and for "none yet", at index N): the key that follows it in byte
/// order, where a host that writes through a sorted tree puts it.
template <class R>
inline constexpr auto sorted_successor = [] {
  constexpr std::size_t n = record_keys<R>.size();
  std::array<std::size_t, n> order{};
  for (std::size_t k = 0; k < n; ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) { return record_keys<R>[a] < record_keys<R>[b]; });
  std::array<std::size_t, n + 1> next{};
  next[n] = n == 0 ? 0 : order[0];
  for (std::size_t k = 0; k < n; ++k) next[order[k]] = k + 1 < n ? order[k + 1] : n;
  return next;
}();

/// Whether two keys are equal; inline, as keys are short and a call per key costs more.
inline bool same_key(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n >= 8) {
    auto word = [](const char* p) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      return w;
    };
    for (std::size_t k = 0; k + 8 <= n; k += 8) {
      if (word(a.data() + k) != word(b.data() + k)) return false;
    }
    return word(a.data() + n - 8) == word(b.data() + n - 8);
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

/// The index of `key`, or N when the record has no such key. `previous` is the index of
/// the key met before (N at the start): the declared and the sorted successor of it are
/// tried first, as writers put keys in one of these orders.
template <class R>
std::size_t find_key(std::string_view key, std::size_t previous) {
  const auto& keys = record_keys<R>;
  constexpr std::size_t n = keys.size();
  const std::size_t declared = previous == n ? 0 : previous + 1;
  if (declared < n && same_key(keys[declared], key)) return declared;
  const std::size_t sorted = sorted_successor<R>[previous];
  if (sorted < n && same_key(keys[sorted], key)) return sorted;
  for (std::size_t k = 0; k < n; ++k) {
    if (same_key(keys[k], key)) return k;
  }
  return n;
}

/// Calls fn(field) for the field at run-time index `index`.
template <class R, class Fn>
bool with_field(std::size_t index, Fn&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool ok = false;
    (void)((index == I ? (ok = fn(field_at<I>(record_fields<R>)), true) : false) || ...);
    return ok;
  }(std::make_index_sequence<field_count<R>>{});
}

template <class M>
inline constexpr bool is_integer_member = std::is_integral_v<M> && !std::is_same_v<M, bool>;

template <class F, class R>
bool read_field_text(TextCursor& cur, const F& field, R& out) {
  using M = typename F::member_type;
  if (field.nullable && cur.peek_ws() == 'n') {
    cur.bump();
    out.*field.member = field.make_default();
    return cur.parse_literal("ull");
  }
  if constexpr (is_integer_member<M>) {
    if (!field.integer_name.empty()) return Reader<M>::text(cur, out.*field.member, field.integer_name);
  }
  return Reader<M>::text(cur, out.*field.member);
}

template <class F, class R>
bool read_field_tree(ValueRef v, const F& field, R& out, std::string& error) {
  using M = typename F::member_type;
  if (field.nullable && v.is_null()) {
    out.*field.member = field.make_default();
    return true;
  }
  if constexpr (is_integer_member<M>) {
    if (!field.integer_name.empty()) {
      return Reader<M>::tree(v, out.*field.member, error, field.integer_name);
    }
  }
  return Reader<M>::tree(v, out.*field.member, error);
}

/// Settles the fields that were not met; false with the missing key's message.
template <class R>
bool settle_unseen(std::uint64_t seen, R& out, std::string& error) {
  std::size_t index = 0;
  bool ok = true;
  for_each_field<R>([&](const auto& field) {
    const bool met = (seen >> index++) & 1;
    if (!ok || met) return;
    using M = typename std::remove_cvref_t<decltype(field)>::member_type;
    switch (field.kind) {
      case FieldKind::required:
        error = missing_field(field.key);
        ok = false;
        break;
      case FieldKind::optional:
        if constexpr (requires(M m) { m.reset(); }) (out.*field.member).reset();
        break;
      case FieldKind::defaulted:
        out.*field.member = field.make_default();
        break;
    }
  });
  return ok;
}

}  // namespace detail

/// Reads record R at the cursor: an object by its keys, or (when the style allows) an
/// array of its values in declared order.
template <FieldRecord R>
bool read_record(TextCursor& cur, R& out, const RecordStyle& style) {
  static_assert(field_count<R> <= 64, "a record reads at most 64 fields");
  int c = cur.peek_ws();
  if (c == '{') {
    if (!cur.enter()) return false;
    std::uint64_t seen = 0;
    std::size_t previous = field_count<R>;
    bool first = true;
    bool more = false;
    for (;;) {
      std::string_view key;
      if (!cur.next_key(first, more, key)) return false;
      if (!more) break;
      std::size_t index = detail::find_key<R>(key, previous);
      if (index == field_count<R>) {
        if (!cur.read_colon() || !cur.skip_value()) return false;
        continue;
      }
      if ((seen >> index) & 1) {
        cur.peek_ws();
        return cur.fail_here(duplicate_field(detail::record_keys<R>[index]));
      }
      seen |= std::uint64_t{1} << index;
      previous = index;
      if (!cur.read_colon()) return false;
      if (!detail::with_field<R>(index, [&](const auto& field) {
            return detail::read_field_text(cur, field, out);
          }))
        return false;
    }
    cur.leave();
    cur.bump();  // the closing brace
    std::string error;
    if (!detail::settle_unseen(seen, out, error)) return cur.fail_here(std::move(error));
    return true;
  }
  if (c == '[') {
    if (!cur.enter()) return false;
    if (!style.array_form) {
      // Records without a positional form refuse the array as a whole.
      if (cur.peek_ws() == ']') cur.bump();
      return cur.fail_here(invalid_type(Unexpected::sequence(), style.expecting()));
    }
    bool first = true;
    bool more = true;
    std::size_t index = 0;
    bool ok = true;
    bool short_array = false;
    for_each_field<R>([&](const auto& field) {
      const std::size_t i = index++;
      if (!ok) return;
      if (!short_array && !cur.next_element(first, more)) {
        ok = false;
        return;
      }
      if (!more || short_array) {
        short_array = true;
        if (field.kind == FieldKind::defaulted) {
          out.*field.member = field.make_default();
          return;
        }
        cur.peek_ws();
        cur.bump();  // the closing bracket
        cur.fail_here(invalid_length(i, struct_with_elements(style.expecting(), field_count<R>)));
        ok = false;
        return;
      }
      ok = detail::read_field_text(cur, field, out);
    });
    if (!ok) return false;
    cur.leave();
    return cur.end_seq();
  }
  if (c < 0) return cur.fail_next(syntax::eof_value);
  return cur.fail_invalid_type(style.expecting());
}

/// Reads record R in its positional form from the `count` values that start at `first`,
/// elements of the buffered array `whole` (all of its elements, or those after a tag that
/// a tagged form reads first); the error message carries no position.
template <FieldRecord R>
bool read_record_elements(ValueRef whole, ValueRef first, std::uint32_t count, R& out,
                          const RecordStyle& style, std::string& error) {
  ValueRef item = first;
  std::size_t index = 0;
  bool ok = true;
  for_each_field<R>([&](const auto& field) {
    const std::size_t i = index++;
    if (!ok) return;
    if (i >= count) {
      if (field.kind == FieldKind::defaulted) {
        out.*field.member = field.make_default();
        return;
      }
      error = invalid_length(i, struct_with_elements(style.expecting(), field_count<R>));
      ok = false;
      return;
    }
    ok = detail::read_field_tree(item, field, out, error);
    item = item.next();
  });
  if (!ok) return false;
  if (count > field_count<R>) {
    return detail::fail_tree(error, detail::surplus_elements(whole, count, field_count<R>));
  }
  return true;
}

/// Reads record R from a buffered value; the error message carries no position.
template <FieldRecord R>
bool read_record(ValueRef v, R& out, const RecordStyle& style, std::string& error) {
  if (v.kind() == ValueKind::object) {
    std::uint64_t seen = 0;
    std::size_t previous = field_count<R>;
    ValueRef key = v.first();
    for (std::uint32_t k = 0; k < v.count(); ++k) {
      ValueRef value = key.next();
      std::size_t index = detail::find_key<R>(key.string(), previous);
      if (index != field_count<R>) {
        if ((seen >> index) & 1) return detail::fail_tree(error, duplicate_field(detail::record_keys<R>[index]));
        seen |= std::uint64_t{1} << index;
        previous = index;
        if (!detail::with_field<R>(index, [&](const auto& field) {
              return detail::read_field_tree(value, field, out, error);
            }))
          return false;
      }
      key = value.next();
    }
    return detail::settle_unseen(seen, out, error);
  }
  if (v.kind() == ValueKind::array && style.array_form) {
    return read_record_elements(v, v.first(), v.count(), out, style, error);
  }
  return detail::fail_tree(error, invalid_type(v.unexpected(), style.expecting()));
}

template <FieldRecord R>
struct Reader<R> {
  static bool text(TextCursor& cur, R& out) { return read_record(cur, out, plain_record_style<R>()); }
  static bool tree(ValueRef v, R& out, std::string& error) {
    return read_record(v, out, plain_record_style<R>(), error);
  }
};

// ---- values carried through unread ----------------------------------------------------

class RawJson;

/// Any JSON value, kept as canonical compact text (keys sorted, a repeated key's last
/// value). Its arrays and objects take from the nesting budget like every value read.
template <>
struct Reader<RawJson> {
  static bool text(TextCursor& cur, RawJson& out);
  static bool tree(ValueRef v, RawJson& out, std::string& error);
};

// ---- whole texts ---------------------------------------------------------------------

/// Reads a whole text as one T: its value, then only white space. The error is the
/// complete text with its position suffix.
template <class T>
Result<T> read_json(std::string_view text, ReadOptions options = {}) {
  TextCursor cur(text, options);
  T out{};
  if (!Reader<T>::text(cur, out) || !cur.finish()) return fail(cur.error().text());
  return out;
}

/// Reads T from a buffered value; the error message carries no position.
template <class T>
Result<T> read_json(ValueRef value) {
  T out{};
  std::string error;
  if (!Reader<T>::tree(value, out, error)) return fail(std::move(error));
  return out;
}

/// Reads T from a parsed JSON document (arguments handed over as a value): the buffered
/// value's rules and messages, except that an over-long array form gives "invalid length
/// n, expected fewer elements in array". The document is left untouched.
template <class T>
Result<T> read_json_value(const boost::json::value& document) {
  const ValueTree tree = ValueTree::from_value(document);
  return read_json<T>(tree.root());
}

/// Defines the reader that TAVO_DECLARE_RECORD_READER(R) declared (one .cpp per family).
#define TAVO_DEFINE_RECORD_READER(R)                                                  \
  bool Reader<R, void>::text(TextCursor& cur, R& out) {                              \
    return read_record(cur, out, plain_record_style<R>());                           \
  }                                                                                  \
  bool Reader<R, void>::tree(ValueRef v, R& out, std::string& error) {               \
    return read_record(v, out, plain_record_style<R>(), error);                      \
  }

}  // namespace tavo::json
