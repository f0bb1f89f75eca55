#pragma once
// The generic text form of any value with a field table (see text_form.hpp for the
// shape). Templates only; include where a text form is instantiated.

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/writer.hpp"
#include "proto/messages/text_form.hpp"

namespace tavo::proto::messages {

template <class T>
void append_text_form(std::string& out, const T& v);

template <json::FieldRecord R>
void append_record_text_form(std::string& out, std::string_view name, const R& record) {
  out.append(name);
  out.append(" {");
  bool first = true;
  json::for_each_field<R>([&](const auto& field) {
    out.append(first ? " " : ", ");
    first = false;
    out.append(field.key);
    out.append(": ");
    const auto& member = record.*(field.member);
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (std::is_convertible_v<const M&, std::string_view>) {
      if (field.masked_in_text) {
        append_masked_secret(out, member);
        return;
      }
    } else if constexpr (json::detail::is_optional<M>::value) {
      if constexpr (std::is_convertible_v<const typename M::value_type&, std::string_view>) {
        if (field.masked_in_text && member) {
          out.append("Some(");
          append_masked_secret(out, *member);
          out.push_back(')');
          return;
        }
      }
    }
    append_text_form(out, member);
  });
  out.append(first ? "}" : " }");
}

template <class T>
void append_text_form(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (json::NamedEnum<T>) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(json::enum_debug_names<T>)>,
                                 std::nullptr_t>) {
      out.append(json::enum_name(v));
    } else {
      for (const auto& entry : json::enum_debug_names<T>) {
        if (entry.value == v) {
          out.append(entry.name);
          break;
        }
      }
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    append_debug_float(out, v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    json::append_signed(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    json::append_unsigned(out, v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    append_debug_string(out, v);
  } else if constexpr (json::FieldRecord<T>) {
    append_record_text_form(out, json::record_name<T>, v);
  } else if constexpr (json::detail::is_optional<T>::value) {
    if (v) {
      out.append("Some(");
      append_text_form(out, *v);
      out.push_back(')');
    } else {
      out.append("None");
    }
  } else if constexpr (json::detail::is_pair<T>::value) {
    out.push_back('(');
    append_text_form(out, v.first);
    out.append(", ");
    append_text_form(out, v.second);
    out.push_back(')');
  } else if constexpr (json::detail::is_string_map<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out.append(", ");
      first = false;
      append_debug_string(out, key);
      out.append(": ");
      append_debug_string(out, value);
    }
    out.push_back('}');
  } else if constexpr (json::detail::is_sequence<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.append(", ");
      first = false;
      append_text_form(out, item);
    }
    out.push_back(']');
  } else {
    static_assert(json::detail::always_false<T>, "no text form for this member type");
  }
}

}  // namespace tavo::proto::messages
