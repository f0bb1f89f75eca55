#pragma once
// The buffered value: a JSON value read whole before the record it holds is known
// (params before method, data before event). Objects keep their members in text order,
// repeated keys included, so that record readers see exactly what the text said.
//
// The tree is flat (16 bytes a node, strings in one arena) so that a hostile text of
// small values costs a small, fixed multiple of its own size.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/json/cursor.hpp"
#include "proto/json/read_error.hpp"

namespace boost::json {
class value;
}

namespace tavo::proto::json {

enum class ValueKind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

class ValueTree;

/// One value of a ValueTree; cheap to copy, valid while the tree lives.
class ValueRef {
 public:
  ValueRef(const ValueTree* tree, std::uint32_t index) : tree_(tree), index_(index) {}

  ValueKind kind() const;
  bool boolean() const;
  Number number() const;  // for u64, i64 and f64
  std::string_view string() const;
  /// Elements of an array, members of an object.
  std::uint32_t count() const;
  /// The first element, or the first member's key (its value follows as next()).
  ValueRef first() const { return {tree_, index_ + 1}; }
  /// The value after this one within the same array or object.
  ValueRef next() const;
  bool is_null() const { return kind() == ValueKind::null; }
  /// The value as "invalid type" and "invalid value" texts describe it.
  Unexpected unexpected() const;
  /// Whether the tree holds a parsed JSON document (from_value) rather than a value
  /// buffered from a text; the two differ in one message (an over-long array).
  bool from_document() const;

 private:
  const ValueTree* tree_;
  std::uint32_t index_;
};

class ValueTree {
 public:
  /// The root; the tree must hold a value.
  ValueRef root() const { return {this, 0}; }
  bool empty() const { return nodes_.empty(); }

  /// The tree of a parsed JSON document: the document's members in its own order, a
  /// non-negative integer as u64, a negative one as i64. Builds without recursion.
  static ValueTree from_value(const boost::json::value& value);

 private:
  friend class ValueRef;
  friend bool read_value_tree(TextCursor&, ValueTree&);
  struct Node {
    ValueKind kind;
    std::uint32_t size;     // strings: length; containers: nodes in the subtree, itself included
    std::uint64_t payload;  // scalars: value bits; strings: arena offset; containers: count
  };
  bool read(TextCursor& cur);
  std::vector<Node> nodes_;
  std::string strings_;
  bool from_document_ = false;
};

/// The value as canonical compact JSON text: object keys in ascending byte order, the
/// last value of a repeated key.
std::string canonical_json(ValueRef value);

/// Reads one value of any kind at the cursor into `out` (which must be empty). Every
/// array and object takes from the cursor's nesting budget, which bounds the recursion.
bool read_value_tree(TextCursor& cursor, ValueTree& out);

}  // namespace tavo::proto::json
