#pragma once
// Records are declared once, as a table of fields; one generic writer and one generic
// reader walk that table. A record file specialises `record_fields<R>` (and
// `record_name<R>` for the expectation texts of read errors); an enumeration specialises
// `enum_names<E>`.
//
//   template <>
//   inline constexpr auto record_fields<CropRect> = FieldTable{
//       required("x", &CropRect::x),
//       optional("label", &CropRect::label),            // member is std::optional<...>
//       defaulted("scale", &CropRect::scale, 1.0),      // absent -> 1.0
//       defaulted("tags", &CropRect::tags),             // absent -> value-initialised
//   };
//   template <> inline constexpr std::string_view record_name<CropRect> = "CropRect";

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavo::json {

enum class FieldKind : std::uint8_t {
  required,   // must be present; null is a type error
  optional,   // absent or null mean "no value"; the member is a std::optional
  defaulted,  // absent takes the default; present is read by its type
};

/// No explicit default: a defaulted field without one takes `Member{}`.
struct NoDefault {};

template <class Record, class Member, class Default = NoDefault>
struct Field {
  using record_type = Record;
  using member_type = Member;

  std::string_view key;
  Member Record::*member;
  FieldKind kind;
  Default default_value{};
  /// Writer option: an absent optional value is written as null instead of left out.
  bool null_when_absent = false;
  /// Reader option: a defaulted field that also accepts null (as "no value").
  bool nullable = false;
  /// Writer option: a string, list or map that is empty is left out (the reader then
  /// takes the default, normally the same empty value).
  bool omit_when_empty = false;
  /// Diagnostic text option: the value is a secret (a key, a ticket, a token); the text
  /// form shows only a short prefix and its length. Never changes the JSON forms.
  bool masked_in_text = false;
  /// Reader option: the name an integer field gives itself in read errors, in place of
  /// its type's ("usize" for a count that is a u64 on the wire).
  std::string_view integer_name{};
  /// Writer option: a float that is not finite is written as 0 instead of null, for
  /// fields whose readers refuse null.
  bool zero_when_not_finite = false;

  constexpr Field written_as_null_when_absent() const {
    Field f = *this;
    f.null_when_absent = true;
    return f;
  }
  constexpr Field accepting_null() const {
    Field f = *this;
    f.nullable = true;
    return f;
  }
  constexpr Field omitted_when_empty() const {
    Field f = *this;
    f.omit_when_empty = true;
    return f;
  }
  constexpr Field written_as_zero_when_not_finite() const {
    Field f = *this;
    f.zero_when_not_finite = true;
    return f;
  }
  constexpr Field named_in_errors(std::string_view name) const {
    Field f = *this;
    f.integer_name = name;
    return f;
  }
  constexpr Field masked_in_text_form() const {
    Field f = *this;
    f.masked_in_text = true;
    return f;
  }
  /// The default as a Member (value-initialised when none was given).
  Member make_default() const {
    if constexpr (std::is_same_v<Default, NoDefault>) {
      return Member{};
    } else {
      return Member(default_value);
    }
  }
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
  return {key, member, FieldKind::required};
}

template <class R, class M>
constexpr Field<R, M> optional(std::string_view key, M R::*member) {
  return {key, member, FieldKind::optional};
}

template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
  return {key, member, FieldKind::defaulted};
}

template <class R, class M, class D>
constexpr Field<R, M, D> defaulted(std::string_view key, M R::*member, D value) {
  return {key, member, FieldKind::defaulted, value};
}

/// A record's fields in declared order: `FieldTable{required(...), optional(...), ...}`.
/// There is one per record, hundreds in all, so it is a plain set of slots rather than a
/// std::tuple, whose constructors cost every file that reads a record header.
template <std::size_t I, class F>
struct FieldSlot {
  F field;
};

template <class Indices, class... Fs>
struct FieldSlots;

template <std::size_t... I, class... Fs>
struct FieldSlots<std::index_sequence<I...>, Fs...> : FieldSlot<I, Fs>... {
  constexpr explicit FieldSlots(Fs... fields) : FieldSlot<I, Fs>{fields}... {}

  /// `fn(field...)` with every field, in declared order.
  template <class Fn>
  constexpr decltype(auto) apply(Fn&& fn) const {
    return fn(static_cast<const FieldSlot<I, Fs>&>(*this).field...);
  }
};

template <class... Fs>
struct FieldTable : FieldSlots<std::index_sequence_for<Fs...>, Fs...> {
  static constexpr std::size_t size = sizeof...(Fs);
  constexpr FieldTable(Fs... fields) : FieldSlots<std::index_sequence_for<Fs...>, Fs...>(fields...) {}
};

template <class... Fs>
FieldTable(Fs...) -> FieldTable<Fs...>;

/// The field at index I of a table.
template <std::size_t I, class F>
constexpr const F& field_at(const FieldSlot<I, F>& slot) {
  return slot.field;
}

/// The field table of a record (a FieldTable), in declared order.
template <class R>
inline constexpr auto record_fields = nullptr;

/// The record's name as read errors show it ("struct CropRect").
template <class R>
inline constexpr std::string_view record_name = {};

template <class R>
concept FieldRecord = !std::is_same_v<std::remove_cvref_t<decltype(record_fields<R>)>,
                                      std::nullptr_t>;

/// One accepted name of an enumeration member. The first entry for a value is the
/// name that is written; later entries for the same value are accepted when read.
template <class E>
struct EnumName {
  E value;
  std::string_view name;
};

template <class E>
inline constexpr auto enum_names = nullptr;

template <class E>
concept NamedEnum = std::is_enum_v<E> &&
                    !std::is_same_v<std::remove_cvref_t<decltype(enum_names<E>)>, std::nullptr_t>;

/// The CamelCase member names that diagnostic text forms print (`AndroidDevice`), one
/// per value; optional: without it the text form prints the written name.
template <class E>
inline constexpr auto enum_debug_names = nullptr;

/// Reader option: the accepted names of an enumeration in the order in which an
/// "unknown variant" error lists them, where that order differs from `enum_names<E>`
/// (whose first entry per value stays the written name). Same element type.
template <class E>
inline constexpr auto enum_read_names = enum_names<E>;

/// The written name of `value` (empty when the table lacks it).
template <NamedEnum E>
constexpr std::string_view enum_name(E value) {
  for (const auto& entry : enum_names<E>) {
    if (entry.value == value) return entry.name;
  }
  return {};
}

/// How many fields R declares.
template <FieldRecord R>
inline constexpr std::size_t field_count = std::remove_cvref_t<decltype(record_fields<R>)>::size;

/// Calls `fn(field)` for each field of R, in declared order.
template <FieldRecord R, class Fn>
constexpr void for_each_field(Fn&& fn) {
  record_fields<R>.apply([&](const auto&... field) { (fn(field), ...); });
}

// ---- Readers compiled once ----------------------------------------------------------

class TextCursor;
class ValueRef;

/// The reader of a value type (read_record.hpp).
template <class T, class Enable = void>
struct Reader;

/// Declares R's reader as compiled once, in the .cpp that holds
/// TAVO_DEFINE_RECORD_READER(R) (read_record.hpp). Stands next to R's field table, so
/// that every user of R calls that one copy instead of instantiating the generic reader.
#define TAVO_DECLARE_RECORD_READER(R)                                \
  template <>                                                        \
  struct Reader<R, void> {                                           \
    static bool text(TextCursor& cur, R& out);                       \
    static bool tree(ValueRef v, R& out, std::string& error);        \
  }

}  // namespace tavo::json
