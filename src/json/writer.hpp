#pragma once
// The one generic writer over field tables (fields.hpp), in the two written forms:
//
//   write_record_text(out, r)  compact JSON text in declared key order, appended to `out`
//                              in a single pass (no intermediate tree); its indented
//                              layout is write_record_text_indented(r);
//   write_record(r)            a Boost.JSON object whose keys, at every level, stand in
//                              ascending byte order; serialising it gives the sorted form.
//   write_record_text_sorted(out, r)
//                              the bytes serialize_value_text(write_record(r)) gives, in a
//                              single pass (large replies skip building and copying a tree).
//
// Both give the same JSON value: the same keys, values and omissions. Field options:
// an absent optional is left out (or written as null with written_as_null_when_absent);
// an empty string, list or map marked omitted_when_empty is left out; a float marked
// written_as_zero_when_not_finite is written as 0 when it is not finite; every other
// field is always written. Strings are escaped exactly as boost::json::serialize escapes them.
//
// Supported member types: bool, integers, float and double (null when not finite),
// std::string, named enumerations (their written name), records with a field table,
// std::optional, std::vector, std::array, std::pair (a two-element array),
// std::map<std::string, std::string> (an object), RawJson (written as held) and types
// with a ValueWriter of their own.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "json/fields.hpp"
#include "json/raw_json.hpp"
#include "json/text_form.hpp"

namespace tavo::json {

// ---- Primitives ---------------------------------------------------------------------

/// Appends `s` as a JSON string: quotation mark, reverse solidus and control characters
/// escaped (\b \t \n \f \r, others as \u00xx in lower-case hex), all other bytes as they are.
void append_json_string(std::string& out, std::string_view s);

/// The number of bytes append_json_string writes for `s`, quotation marks included.
std::size_t json_string_size(std::string_view s);

/// Whether append_json_string writes `s` as it is, between its quotation marks (no byte of
/// it needs an escape): such a text can stand in a record without being copied into it.
bool json_string_is_plain(std::string_view s);

void append_unsigned(std::string& out, std::uint64_t v);
void append_signed(std::string& out, std::int64_t v);

/// The shortest decimal form that reads back as the same float (double); null when the
/// value is not finite.
void append_float(std::string& out, float v);
void append_double(std::string& out, double v);

/// The tree value of a float: the double of its shortest decimal form (null when not
/// finite), so that a reader narrowing it gets the same float back.
boost::json::value float_value(float v);
boost::json::value double_value(double v);

/// A compact JSON text indented: one member or element per line, two spaces per level, a
/// space after each colon, "{}" and "[]" kept whole, no line break at the end. Keys keep
/// their order and scalars their exact text. `compact` must be well-formed compact JSON.
std::string indent_json_text(std::string_view compact);

/// The compact text of a tree value as boost::json::serialize writes it, except that a
/// double takes append_double's form ("0.0" where Boost writes "0E0"), with the
/// string escaping above (long plain strings, such as base64 payloads, go at memory speed):
/// the plain TextForm (text_form.hpp).
std::string serialize_value_text(const boost::json::value& v);
void append_value_text(std::string& out, const boost::json::value& v);

/// Reorders the keys of every object in `v` into ascending byte order, recursively.
void sort_keys(boost::json::value& v);

/// The tree value of a carried-through JSON value, keys sorted at every level.
boost::json::value raw_json_value(const RawJson& raw);

// ---- Types with their own writing rules ------------------------------------------------

/// A value type whose JSON form no field table describes (a tagged union, say)
/// specialises this with `static void text(std::string& out, const T&)` (appends the
/// compact text) and `static boost::json::value tree(const T&)`; both writers then use it
/// wherever a T stands.
template <class T>
struct ValueWriter {};

template <class T>
concept CustomWritten = requires(std::string& out, const T& v) { ValueWriter<T>::text(out, v); };

// ---- Type traits --------------------------------------------------------------------

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_sequence : std::false_type {};
template <class T, class A>
struct is_sequence<std::vector<T, A>> : std::true_type {};
template <class T, std::size_t N>
struct is_sequence<std::array<T, N>> : std::true_type {};

template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};

template <class T>
struct is_string_map : std::false_type {};
template <class C, class A>
struct is_string_map<std::map<std::string, std::string, C, A>> : std::true_type {};

template <class T>
inline constexpr bool always_false = false;

template <class T>
concept HasEmpty = requires(const T& t) { t.empty(); };

/// Keys are written without escaping, so they must not need any.
constexpr bool is_plain_key(std::string_view key) {
  for (char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

template <FieldRecord R>
constexpr bool keys_are_plain() {
  return record_fields<R>.apply([](const auto&... f) { return (is_plain_key(f.key) && ...); });
}

}  // namespace detail

/// The indices of R's fields with their keys in ascending byte order.
template <FieldRecord R>
inline constexpr auto sorted_field_order = [] {
  constexpr std::size_t n = field_count<R>;
  std::array<std::string_view, n> keys{};
  std::size_t next = 0;
  record_fields<R>.apply([&](const auto&... f) { ((keys[next++] = f.key), ...); });
  std::array<std::size_t, n> order{};
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = i; j > 0 && keys[order[j]] < keys[order[j - 1]]; --j) {
      std::swap(order[j], order[j - 1]);
    }
  }
  return order;
}();

// ---- Text forms: declared order, or the tree's sorted order, single pass --------------

template <class T>
boost::json::value write_value(const T& v);

namespace detail {

template <bool Sorted, FieldRecord R>
void write_record_text_as(std::string& out, const R& record);

// Sorted: the bytes that serialising write_value(v) gives. Floating values, carried-through
// JSON and custom types then take their tree form, as their text follows from it.
template <bool Sorted, class T>
void write_value_text_as(std::string& out, const T& v) {
  if constexpr (Sorted && (CustomWritten<T> || std::is_floating_point_v<T> || std::is_same_v<T, RawJson>)) {
    append_value_text(out, write_value(v));
  } else if constexpr (CustomWritten<T>) {
    ValueWriter<T>::text(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (NamedEnum<T>) {
    append_json_string(out, enum_name(v));
  } else if constexpr (std::is_same_v<T, float>) {
    append_float(out, v);
  } else if constexpr (std::is_same_v<T, double>) {
    append_double(out, v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    append_signed(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    append_unsigned(out, v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    append_json_string(out, v);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    out.append(v.text());
  } else if constexpr (FieldRecord<T>) {
    write_record_text_as<Sorted>(out, v);
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      write_value_text_as<Sorted>(out, *v);
    } else {
      out.append("null");
    }
  } else if constexpr (is_pair<T>::value) {
    out.push_back('[');
    write_value_text_as<Sorted>(out, v.first);
    out.push_back(',');
    write_value_text_as<Sorted>(out, v.second);
    out.push_back(']');
  } else if constexpr (is_string_map<T>::value) {
    // A std::map already iterates in ascending byte order of its keys.
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out.push_back(',');
      first = false;
      append_json_string(out, key);
      out.push_back(':');
      append_json_string(out, value);
    }
    out.push_back('}');
  } else if constexpr (is_sequence<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.push_back(',');
      first = false;
      write_value_text_as<Sorted>(out, item);
    }
    out.push_back(']');
  } else {
    static_assert(always_false<T>, "no JSON form for this member type");
  }
}

}  // namespace detail

template <class T>
void write_value_text(std::string& out, const T& v) {
  detail::write_value_text_as<false>(out, v);
}

/// Calls `emit(field, value)` for each field of `record` that is written, in the order of
/// `order` (indices into the field table); `value` is the member, unwrapped from its
/// optional, or nullptr for an absent optional written as null.
template <FieldRecord R, std::size_t... I, class Emit>
void for_each_written_field(const R& record, std::index_sequence<I...>, Emit&& emit) {
  auto one = [&](const auto& field) {
    const auto& member = record.*(field.member);
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (detail::is_optional<M>::value) {
      if (member) {
        emit(field, *member);
      } else if (field.null_when_absent) {
        emit(field, nullptr);
      }
    } else if constexpr (std::is_floating_point_v<M>) {
      emit(field, field.zero_when_not_finite && !std::isfinite(member) ? M{0} : member);
    } else {
      if constexpr (detail::HasEmpty<M>) {
        if (field.omit_when_empty && member.empty()) return;
      }
      emit(field, member);
    }
  };
  (one(field_at<I>(record_fields<R>)), ...);
}

namespace detail {

template <bool Sorted, FieldRecord R>
void write_record_text_as(std::string& out, const R& record) {
  static_assert(keys_are_plain<R>());
  out.push_back('{');
  bool first = true;
  auto member = [&](const auto& field, const auto& value) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(field.key);
    out.append("\":");
    if constexpr (std::is_null_pointer_v<std::remove_cvref_t<decltype(value)>>) {
      out.append("null");
    } else {
      write_value_text_as<Sorted>(out, value);
    }
  };
  if constexpr (Sorted) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      for_each_written_field(record, std::index_sequence<sorted_field_order<R>[I]...>{}, member);
    }(std::make_index_sequence<field_count<R>>{});
  } else {
    for_each_written_field(record, std::make_index_sequence<field_count<R>>{}, member);
  }
  out.push_back('}');
}

}  // namespace detail

template <FieldRecord R>
void write_record_text(std::string& out, const R& record) {
  detail::write_record_text_as<false>(out, record);
}

/// The bytes serialize_value_text(write_record(record)) gives, without the tree.
template <FieldRecord R>
void write_record_text_sorted(std::string& out, const R& record) {
  detail::write_record_text_as<true>(out, record);
}

/// The indented text form: declared key order, laid out by `indent_json_text`.
template <FieldRecord R>
std::string write_record_text_indented(const R& record) {
  std::string compact;
  write_record_text(compact, record);
  return indent_json_text(compact);
}

// ---- Tree form: keys in ascending byte order at every level --------------------------

template <FieldRecord R>
boost::json::object write_record(const R& record);

template <class T>
boost::json::value write_value(const T& v) {
  if constexpr (CustomWritten<T>) {
    return ValueWriter<T>::tree(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return boost::json::value(v);
  } else if constexpr (NamedEnum<T>) {
    return boost::json::value(boost::json::string_view(enum_name(v)));
  } else if constexpr (std::is_same_v<T, float>) {
    return float_value(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return double_value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return boost::json::value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return boost::json::value(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    const std::string_view s = v;
    return boost::json::value(boost::json::string_view(s.data(), s.size()));
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return raw_json_value(v);
  } else if constexpr (FieldRecord<T>) {
    return write_record(v);
  } else if constexpr (detail::is_optional<T>::value) {
    return v ? write_value(*v) : boost::json::value(nullptr);
  } else if constexpr (detail::is_pair<T>::value) {
    boost::json::array a;
    a.reserve(2);
    a.push_back(write_value(v.first));
    a.push_back(write_value(v.second));
    return a;
  } else if constexpr (detail::is_string_map<T>::value) {
    // std::map already iterates in ascending byte order of its keys.
    boost::json::object o;
    o.reserve(v.size());
    for (const auto& [key, value] : v) o.emplace(key, boost::json::string_view(value));
    return o;
  } else if constexpr (detail::is_sequence<T>::value) {
    boost::json::array a;
    a.reserve(v.size());
    for (const auto& item : v) a.push_back(write_value(item));
    return a;
  } else {
    static_assert(detail::always_false<T>, "no JSON form for this member type");
  }
}

template <FieldRecord R>
boost::json::object write_record(const R& record) {
  boost::json::object out;
  out.reserve(field_count<R>);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    for_each_written_field(record, std::index_sequence<sorted_field_order<R>[I]...>{},
                           [&](const auto& field, const auto& value) {
                             const boost::json::string_view key(field.key.data(),
                                                                field.key.size());
                             if constexpr (std::is_null_pointer_v<
                                               std::remove_cvref_t<decltype(value)>>) {
                               out.emplace(key, nullptr);
                             } else {
                               out.emplace(key, write_value(value));
                             }
                           });
  }(std::make_index_sequence<field_count<R>>{});
  return out;
}

/// Bytes worth reserving for the text of `v`: its strings' lengths and a little for the
/// rest, so a reply carrying a large payload is written without growing its buffer twice.
template <class T>
std::size_t text_size_hint(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, RawJson>) {
    return std::string_view(v).size() + 8;
  } else if constexpr (FieldRecord<T>) {
    std::size_t n = 2;
    for_each_written_field(v, std::make_index_sequence<field_count<T>>{}, [&](const auto& field, const auto& value) {
      n += field.key.size() + 4;
      if constexpr (!std::is_null_pointer_v<std::remove_cvref_t<decltype(value)>>) n += text_size_hint(value);
    });
    return n;
  } else if constexpr (detail::is_optional<T>::value) {
    return v ? text_size_hint(*v) : 4;
  } else if constexpr (detail::is_sequence<T>::value && !std::is_same_v<T, std::string>) {
    std::size_t n = 2;
    for (const auto& item : v) n += text_size_hint(item) + 1;
    return n;
  } else {
    return 24;
  }
}

}  // namespace tavo::json
