/*
 * Reads enumeration names and carried raw JSON, each from a text cursor or from a buffered value.
 * Both read_name overloads accept a plain string, or an object with the name as its single key and
 * a unit value, and give the position in names. RawJson is buffered as a tree even when it comes
 * from text, so both entries share tree_reader.
 */
#include "json/read_record.hpp"

#include "json/raw_json.hpp"

namespace tavo::json {

namespace {

bool find_name(std::span<const std::string_view> names, std::string_view name, std::size_t& index) {
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == name) {
      index = k;
      return true;
    }
  }
  return false;
}

bool tree_reader(ValueRef v, RawJson& out, std::string& error) {
  // Going through RawJson::parse keeps its well-formedness rule and nesting limit in force here
  // too; out is assigned only on success.
  auto parsed = RawJson::parse(canonical_json(v));
  if (!parsed) {
    error = std::move(parsed.error());
    return false;
  }
  out = std::move(*parsed);
  return true;
}

}  // namespace

bool read_name(TextCursor& cur, std::span<const std::string_view> names, std::size_t& index) {
  int c = cur.peek_ws();
  std::string_view s;
  if (c == '"') {
    if (!cur.parse_string(s)) return false;
    if (!find_name(names, s, index)) return cur.fail_here(unknown_variant(s, names));
    return true;
  }
  if (c != '{') return cur.fail_next(c < 0 ? syntax::eof_value : syntax::expected_value);
  if (!cur.enter()) return false;
  int k = cur.peek_ws();
  // An empty object fails with "expected value", a key such as 1 with "key must be a string".
  if (k != '"') {
    if (k < 0) return cur.fail_next(syntax::eof_value);
    return cur.fail_next(k == '}' ? syntax::expected_value : syntax::key_must_be_string);
  }
  if (!cur.parse_string(s)) return false;
  if (!find_name(names, s, index)) return cur.fail_here(unknown_variant(s, names));
  if (!cur.read_colon()) return false;
  int u = cur.peek_ws();
  // null is the one unit value accepted here: the n is consumed first, then the literal check
  // covers the remaining ull.
  if (u == 'n') {
    cur.bump();
    if (!cur.parse_literal("ull")) return false;
  } else if (u < 0) {
    return cur.fail_next(syntax::eof_value);
  } else {
    return cur.fail_invalid_type("unit");
  }
  cur.leave();
  int close = cur.peek_ws();
  if (close == '}') {
    cur.bump();
    return true;
  }
  return cur.fail_here(close < 0 ? syntax::eof_object : syntax::expected_value);
}

bool read_name(ValueRef v, std::span<const std::string_view> names, std::size_t& index,
               std::string& error) {
  ValueRef name = v;
  if (v.kind() == ValueKind::object) {
    // With the count checked first, first() below is the sole key and next() from it the sole
    // value.
    if (v.count() != 1) {
      error = invalid_value(Unexpected::map(), "map with a single key");
      return false;
    }
    name = v.first();
  } else if (v.kind() != ValueKind::string) {
    error = invalid_type(v.unexpected(), "string or map");
    return false;
  }
  // The name is looked up before the unit value is examined, so an unknown name is the error
  // reported when both are wrong.
  if (!find_name(names, name.string(), index)) {
    error = unknown_variant(name.string(), names);
    return false;
  }
  if (v.kind() == ValueKind::object) {
    // A buffered value may also carry an empty object there; a parsed document may not.
    const ValueRef unit = name.next();
    const bool empty_object = unit.kind() == ValueKind::object && unit.count() == 0;
    if (!unit.is_null() && !(empty_object && !v.from_document())) {
      error = invalid_type(unit.unexpected(), "unit");
      return false;
    }
  }
  return true;
}

bool Reader<RawJson>::text(TextCursor& cur, RawJson& out) {
  ValueTree tree;
  if (!read_value_tree(cur, tree)) return false;
  std::string error;
  // The tree reader gives a message without a position, so fail_here reports it at the cursor,
  // which by now stands after the value.
  if (!tree_reader(tree.root(), out, error)) return cur.fail_here(std::move(error));
  return true;
}

bool Reader<RawJson>::tree(ValueRef v, RawJson& out, std::string& error) {
  return tree_reader(v, out, error);
}

}  // namespace tavo::json
