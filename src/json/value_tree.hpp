#pragma once
// The buffered value: a JSON value read whole before the record it holds is known
// (params before method, data before event). Objects keep their members in text order,
// repeated keys included, so that record readers see exactly what the text said.
//
// The tree is flat (16 bytes a node; strings stay in the text unless escapes changed them)
// so that a hostile text of small values costs a small, fixed multiple of its own size.
// It refers to the text it was read from, which must outlive it. Reading does not recurse.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/cursor.hpp"
#include "json/read_error.hpp"

namespace boost::json {
class value;
}

namespace tavo::json {

enum class ValueKind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

class ValueTree;

/// One value of a ValueTree; cheap to copy, valid while the tree (and the text it was
/// read from) lives.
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
  friend bool read_document_tree(TextCursor&, ValueTree&);
  struct Node {
    ValueKind kind;
    bool in_text;           // strings: `payload` is an offset into the text, not the arena
    std::uint32_t size;     // strings: length; containers: nodes in the subtree, itself included
    std::uint64_t payload;  // scalars: value bits; strings: offset; containers: count
  };
  bool read(TextCursor& cur);
  bool add_string(std::string_view s);
  std::vector<Node> nodes_;
  std::string strings_;   // strings that escapes changed
  std::string_view text_;  // the text read; strings without escapes stay in it
  bool from_document_ = false;
};

inline ValueKind ValueRef::kind() const { return tree_->nodes_[index_].kind; }

inline bool ValueRef::boolean() const { return tree_->nodes_[index_].payload != 0; }

inline std::string_view ValueRef::string() const {
  const auto& node = tree_->nodes_[index_];
  const std::string_view from = node.in_text ? tree_->text_ : std::string_view(tree_->strings_);
  return from.substr(node.payload, node.size);
}

inline std::uint32_t ValueRef::count() const { return static_cast<std::uint32_t>(tree_->nodes_[index_].payload); }

inline bool ValueRef::from_document() const { return tree_->from_document_; }

inline ValueRef ValueRef::next() const {
  const auto& node = tree_->nodes_[index_];
  const bool container = node.kind == ValueKind::array || node.kind == ValueKind::object;
  return {tree_, index_ + (container ? node.size : 1)};
}

/// The value as canonical compact JSON text: object keys in ascending byte order, the
/// last value of a repeated key.
std::string canonical_json(ValueRef value);

/// Reads one value of any kind at the cursor into `out` (which must be empty). Every
/// array and object takes from the cursor's nesting budget. `out` refers to the cursor's
/// text.
bool read_value_tree(TextCursor& cursor, ValueTree& out);

/// The same read for a whole document taken as a parsed one (from_document): the values
/// under it answer as a parsed document's do. Repeated keys stay; readers pick the one
/// that counts.
bool read_document_tree(TextCursor& cursor, ValueTree& out);

}  // namespace tavo::json
