/*
 * Finds which variant of an internally tagged family a buffered value names, and puts the tag into
 * written record text. Input is first buffered whole by buffer_tagged_value; find_internal_tag
 * then turns the tag into an index into family.names, which is meaningful only after a true
 * return. The write side, insert_tag_text, works on finished text instead of values.
 */
#include "json/internally_tagged.hpp"

#include "json/writer.hpp"

namespace tavo::json {
namespace {

bool read_tag(ValueRef tag, const InternallyTagged& family, std::size_t& index, std::string& error) {
  if (tag.kind() != ValueKind::string) {
    error = invalid_type(tag.unexpected(), "variant identifier");
    return false;
  }
  for (std::size_t k = 0; k < family.names.size(); ++k) {
    if (family.names[k] == tag.string()) {
      index = k;
      return true;
    }
  }
  error = unknown_variant(tag.string(), family.names);
  return false;
}

}  // namespace

bool find_internal_tag(ValueRef v, const InternallyTagged& family, std::size_t& index, std::string& error) {
  if (v.kind() == ValueKind::object) {
    bool tagged = false;
    ValueRef key = v.first();
    // Keys and values lie as alternating siblings, so next() from a key gives its value and next()
    // again the following key. The scan goes on past a found tag, since a later repeat must fail.
    for (std::uint32_t k = 0; k < v.count(); ++k) {
      const ValueRef value = key.next();
      if (key.string() == family.tag_key) {
        if (tagged) return detail::fail_tree(error, duplicate_field(family.tag_key));
        if (!read_tag(value, family, index, error)) return false;
        tagged = true;
      }
      key = value.next();
    }
    if (!tagged) return detail::fail_tree(error, missing_field(family.tag_key));
    return true;
  }
  if (v.kind() == ValueKind::array) {
    if (v.count() == 0) return detail::fail_tree(error, missing_field(family.tag_key));
    return read_tag(v.first(), family, index, error);
  }
  return detail::fail_tree(error, invalid_type(v.unexpected(), family.expecting));
}

bool buffer_tagged_value(TextCursor& cur, const InternallyTagged& family, ValueTree& tree) {
  const int c = cur.peek_ws();
  if (c != '{' && c != '[') {
    if (c < 0) return cur.fail_next(syntax::eof_value);
    return cur.fail_invalid_type(family.expecting);
  }
  return read_value_tree(cur, tree);
}

// The text from start must already be a closed object of at least two characters, since the tag
// goes in one past the opening brace.
void insert_tag_text(std::string& out, std::size_t start, std::string_view tag_key, std::string_view name) {
  std::string tag;
  append_json_string(tag, tag_key);
  tag.push_back(':');
  append_json_string(tag, name);
  // {"slot":... becomes {"kind":"tap","slot":...; {} becomes {"kind":"off"}
  if (out.size() > start + 2) tag.push_back(',');
  out.insert(start + 1, tag);
}

}  // namespace tavo::json
