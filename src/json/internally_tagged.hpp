#pragma once
// Internally tagged enumerations: an object whose tag key names the variant, with the
// variant's own fields beside it (the tag may come anywhere, so the object is buffered
// whole first), or an array whose first element is the tag and whose other elements are
// the variant's values in field order. One reader serves every such family (input
// gestures, system images, locations); the family supplies its tag key and names.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "json/read_record.hpp"

namespace tavo::json {

struct InternallyTagged {
  std::string_view tag_key;    // "kind"
  std::string_view expecting;  // "internally tagged enum InputDomainEvent"
  std::span<const std::string_view> names;
};

/// The variant that the buffered value `v` names: false with the message when `v` is not
/// an object or array, its tag is missing, repeated, not a text or an unknown name.
bool find_internal_tag(ValueRef v, const InternallyTagged& family, std::size_t& index, std::string& error);

/// Buffers the object or array at the cursor into `tree` (which must be empty); any other
/// value fails with the family's expectation.
bool buffer_tagged_value(TextCursor& cur, const InternallyTagged& family, ValueTree& tree);

/// Reads the fields of a variant from the tagged value `v` (found by find_internal_tag):
/// the object's keys (the tag among them is skipped as an unknown key), or the array's
/// values after the tag.
template <FieldRecord R>
bool read_tagged_variant(ValueRef v, R& out, const RecordStyle& style, std::string& error) {
  if (v.kind() == ValueKind::object) return read_record(v, out, style, error);
  return read_record_elements(v, v.first().next(), v.count() - 1, out, style, error);
}

/// Reads `tree` (buffered at the cursor) with `Reader<T>::tree`; a failure inside it
/// stands where the value ends.
template <class T>
bool read_buffered(TextCursor& cur, const ValueTree& tree, T& out) {
  std::string error;
  if (!Reader<T>::tree(tree.root(), out, error)) return cur.fail_here(std::move(error));
  return true;
}

/// The text entry of a type whose tree reader is `Reader<T>::tree` (the value is buffered
/// whole first, as its variant is known only at its end).
template <class T>
bool read_via_tree(TextCursor& cur, T& out) {
  ValueTree tree;
  return read_value_tree(cur, tree) && read_buffered(cur, tree, out);
}

/// The same for an internally tagged family: only an object or an array is buffered.
template <class T>
bool read_tagged_text(TextCursor& cur, const InternallyTagged& family, T& out) {
  ValueTree tree;
  return buffer_tagged_value(cur, family, tree) && read_buffered(cur, tree, out);
}

/// Inserts `"<tag_key>":"<name>",` after the opening brace of the record text that was
/// appended to `out` from `start` (an empty record gets the tag alone).
void insert_tag_text(std::string& out, std::size_t start, std::string_view tag_key, std::string_view name);

}  // namespace tavo::json
