/*
 * Builds the flat tree of a JSON value, from text or from a parsed Boost.JSON document, and writes
 * it back as canonical text. Nodes lie in one vector in text order: a container comes first, then
 * its contents, an object's as key, value, key, value. A container's `size` spans its whole
 * subtree, which is how ValueRef::next steps over it without visiting the inside. Both builders
 * can set that size only when the container closes, so a tree is fit for reading only after the
 * build has succeeded.
 */
#include "json/value_tree.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <limits>

#include <boost/json/value.hpp>

#include "json/writer.hpp"

namespace tavo::json {

// Turns the 64 payload bits back into the number they were stored from; `kind` says how to read
// them. The default branch takes the bits as unsigned, so ask only nodes of a number kind.
Number ValueRef::number() const {
  const auto& node = tree_->nodes_[index_];
  Number n;
  switch (node.kind) {
    case ValueKind::i64:
      n.kind = Number::Kind::i64;
      n.i = static_cast<std::int64_t>(node.payload);
      break;
    case ValueKind::f64:
      n.kind = Number::Kind::f64;
      n.f = std::bit_cast<double>(node.payload);
      break;
    default:
      n.kind = Number::Kind::u64;
      n.u = node.payload;
      break;
  }
  return n;
}

Unexpected ValueRef::unexpected() const {
  switch (kind()) {
    case ValueKind::null: return Unexpected::null();
    case ValueKind::boolean: return Unexpected::of_bool(boolean());
    case ValueKind::u64:
    case ValueKind::i64:
    case ValueKind::f64: return number().unexpected();
    case ValueKind::string: return Unexpected::of_string(string());
    case ValueKind::array: return Unexpected::sequence();
    case ValueKind::object: return Unexpected::map();
  }
  return Unexpected::null();
}

// Walks the document with a stack of its own in place of recursion. Strings are all copied into
// the arena and text_ stays empty, so this tree does not depend on the document afterwards.
ValueTree ValueTree::from_value(const boost::json::value& value) {
  ValueTree tree;
  tree.from_document_ = true;
  // Containers still open: the node index and where their members stand.
  struct Open {
    // An index and not a pointer, because nodes_ moves its storage as it grows.
    std::size_t at;
    const boost::json::array* array;
    const boost::json::object* object;
    std::size_t next = 0;
  };
  std::vector<Open> open;
  auto add_string = [&](std::string_view s) {
    tree.nodes_.push_back({ValueKind::string, false, static_cast<std::uint32_t>(s.size()), tree.strings_.size()});
    tree.strings_.append(s);
  };
  auto add = [&](const boost::json::value& v) {
    switch (v.kind()) {
      case boost::json::kind::null: tree.nodes_.push_back({ValueKind::null, false, 0, 0}); break;
      case boost::json::kind::bool_: tree.nodes_.push_back({ValueKind::boolean, false, 0, v.get_bool() ? 1u : 0u}); break;
      case boost::json::kind::int64: {
        const std::int64_t i = v.get_int64();
        // The sign picks the kind, not the type Boost.JSON chose: an int64 of 5 becomes u64 5,
        // while -5 stays i64 with its two's complement bits in the payload.
        if (i >= 0) {
          tree.nodes_.push_back({ValueKind::u64, false, 0, static_cast<std::uint64_t>(i)});
        } else {
          tree.nodes_.push_back({ValueKind::i64, false, 0, static_cast<std::uint64_t>(i)});
        }
        break;
      }
      case boost::json::kind::uint64: tree.nodes_.push_back({ValueKind::u64, false, 0, v.get_uint64()}); break;
      case boost::json::kind::double_:
        tree.nodes_.push_back({ValueKind::f64, false, 0, std::bit_cast<std::uint64_t>(v.get_double())});
        break;
      case boost::json::kind::string: add_string(v.get_string()); break;
      case boost::json::kind::array:
        // The index is taken before the node is pushed, so it names the container's own node. The
        // size stays 0 until the container is closed.
        open.push_back({tree.nodes_.size(), &v.get_array(), nullptr});
        tree.nodes_.push_back({ValueKind::array, false, 0, v.get_array().size()});
        break;
      case boost::json::kind::object:
        open.push_back({tree.nodes_.size(), nullptr, &v.get_object()});
        tree.nodes_.push_back({ValueKind::object, false, 0, v.get_object().size()});
        break;
    }
  };
  add(value);
  while (!open.empty()) {
    Open& top = open.back();
    const std::size_t count = top.array ? top.array->size() : top.object->size();
    // All members are in, so the nodes added since `at` are the subtree. For [1,2] at index 0
    // there are 3 nodes, which gives size 3. An empty container comes here at once and gets size
    // 1.
    if (top.next == count) {
      tree.nodes_[top.at].size = static_cast<std::uint32_t>(tree.nodes_.size() - top.at);
      open.pop_back();
      continue;
    }
    // The position moves on before add is called: a nested container pushes onto `open`, and `top`
    // may dangle after that.
    const std::size_t k = top.next++;
    if (top.array) {
      add((*top.array)[k]);  // may invalidate `top`
    } else {
      const auto& member = *(top.object->begin() + k);
      add_string(member.key());
      add(member.value());
    }
  }
  return tree;
}

bool ValueTree::add_string(std::string_view s) {
  // Node keeps a string's length in 32 bits, so a longer one is refused and not cut short.
  if (s.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  const auto size = static_cast<std::uint32_t>(s.size());
  // A string without escapes is a view into the text; only decoded ones are copied.
  if (s.data() >= text_.data() && s.data() + s.size() <= text_.data() + text_.size()) {
    nodes_.push_back({ValueKind::string, true, size, static_cast<std::uint64_t>(s.data() - text_.data())});
  } else {
    nodes_.push_back({ValueKind::string, false, size, strings_.size()});
    strings_.append(s);
  }
  return true;
}

bool ValueTree::read(TextCursor& cur) {
  text_ = cur.text();
  // A first guess at the node count that only saves reallocations: 60 bytes left give 60 / 6 + 2 =
  // 12 nodes. The cap of 256 keeps a long text from reserving much before anything is read.
  nodes_.reserve(std::min<std::size_t>((text_.size() - cur.offset()) / 6 + 2, 256));
  // No recursion and no stack of its own: while a container is open, its node holds its
  // parent's index in `size` and its count so far in `payload`.
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  // Index of the innermost open container, kNone at the top. For {"a":[1,2]} the nodes are 0
  // object, 1 "a", 2 array, 3 and 4 the numbers. While the array is open its `size` holds 0, the
  // object's index; on closing it becomes 5 - 2 = 3, and the object ends with size 5 and count 1.
  std::uint32_t open = kNone;
  for (;;) {
    // One value: a scalar, or the opening of a container.
    const int c = cur.peek_ws();
    bool opened = false;
    switch (c) {
      case -1: return cur.fail_next(syntax::eof_value);
      case 'n':
        cur.bump();
        nodes_.push_back({ValueKind::null, false, 0, 0});
        if (!cur.parse_literal("ull")) return false;
        break;
      case 't':
        cur.bump();
        nodes_.push_back({ValueKind::boolean, false, 0, 1});
        if (!cur.parse_literal("rue")) return false;
        break;
      case 'f':
        cur.bump();
        nodes_.push_back({ValueKind::boolean, false, 0, 0});
        if (!cur.parse_literal("alse")) return false;
        break;
      case '"': {
        std::string_view s;
        if (!cur.parse_string(s)) return false;
        if (!add_string(s)) return cur.fail_here(syntax::eof_string);
        break;
      }
      case '[':
      case '{':
        if (!cur.enter()) return false;
        // The new node's index must stay below kNone, which is kept to mean that no container is
        // open.
        if (nodes_.size() >= kNone) return cur.fail_here(syntax::recursion_limit);
        nodes_.push_back({c == '[' ? ValueKind::array : ValueKind::object, false, open, 0});
        open = static_cast<std::uint32_t>(nodes_.size() - 1);
        opened = true;
        break;
      default: {
        if (c != '-' && (c < '0' || c > '9')) return cur.fail_next(syntax::expected_value);
        Number n;
        if (!cur.parse_number(n)) return false;
        switch (n.kind) {
          case Number::Kind::u64: nodes_.push_back({ValueKind::u64, false, 0, n.u}); break;
          case Number::Kind::i64:
            nodes_.push_back({ValueKind::i64, false, 0, static_cast<std::uint64_t>(n.i)});
            break;
          case Number::Kind::f64:
            nodes_.push_back({ValueKind::f64, false, 0, std::bit_cast<std::uint64_t>(n.f)});
            break;
        }
        break;
      }
    }
    // A scalar is complete here and counts for its parent at once; a container counts only when it
    // closes, further down.
    if (!opened) {
      if (open == kNone) return true;
      ++nodes_[open].payload;
    }
    // Up to the next value: close every container that ends here.
    for (;;) {
      // This reference is good only until add_string pushes a node, so kind and count are taken
      // from it first.
      Node& o = nodes_[open];
      const bool array = o.kind == ValueKind::array;
      // A count of 0 means that no value of this container has been finished, which tells the
      // cursor whether a comma is due.
      bool first = o.payload == 0;
      bool more = false;
      if (array) {
        if (!cur.next_element(first, more)) return false;
      } else {
        std::string_view key;
        if (!cur.next_key(first, more, key)) return false;
        if (more && !add_string(key)) return cur.fail_here(syntax::eof_string);
        if (more && !cur.read_colon()) return false;
      }
      if (more) break;
      cur.leave();
      const std::uint32_t at = open;
      if (nodes_.size() - at > kNone) return cur.fail_here(syntax::recursion_limit);
      // The parent's index must be taken out of `size` before the next line puts the subtree's
      // node count there.
      open = nodes_[at].size;
      nodes_[at].size = static_cast<std::uint32_t>(nodes_.size() - at);
      if (!(array ? cur.end_seq() : cur.end_map())) return false;
      // The outermost container has closed. What follows in the text is left to the caller.
      if (open == kNone) return true;
      ++nodes_[open].payload;
    }
  }
}

bool read_value_tree(TextCursor& cursor, ValueTree& out) { return out.read(cursor); }

bool read_document_tree(TextCursor& cursor, ValueTree& out) {
  out.from_document_ = true;
  return out.read(cursor);
}

namespace {

// Recursion is bounded by the depth of the tree, which the nesting budget bounded.
void append_compact(std::string& out, ValueRef v) {
  switch (v.kind()) {
    case ValueKind::null: out += "null"; return;
    case ValueKind::boolean: out += v.boolean() ? "true" : "false"; return;
    case ValueKind::u64: append_unsigned(out, v.number().u); return;
    case ValueKind::i64: append_signed(out, v.number().i); return;
    case ValueKind::f64: {
      char buf[32];
      // Shortest digits that read back, with nothing added: 12.0 is written as 12, where
      // append_double would write 12.0.
      auto r = std::to_chars(buf, buf + sizeof buf, v.number().f);
      out.append(buf, r.ptr);
      return;
    }
    case ValueKind::string: append_json_string(out, v.string()); return;
    case ValueKind::array: {
      out += '[';
      ValueRef item = v.first();
      // The count ends the loop, not the reference: after the last item next() names a node
      // outside the array, which must not be read.
      for (std::uint32_t k = 0; k < v.count(); ++k, item = item.next()) {
        if (k) out += ',';
        append_compact(out, item);
      }
      out += ']';
      return;
    }
    case ValueKind::object: {
      // Ascending byte order of keys; of a repeated key the last value counts.
      struct Member {
        std::string_view key;
        // Position in the text. std::sort does not keep equal keys in order, so this breaks the
        // tie and puts the last occurrence at the end of its run.
        std::uint32_t order;
        ValueRef value;
      };
      std::vector<Member> members;
      members.reserve(v.count());
      ValueRef key = v.first();
      for (std::uint32_t k = 0; k < v.count(); ++k) {
        ValueRef value = key.next();
        members.push_back({key.string(), k, value});
        key = value.next();
      }
      std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
        return a.key != b.key ? a.key < b.key : a.order < b.order;
      });
      out += '{';
      bool first = true;
      for (std::size_t k = 0; k < members.size(); ++k) {
        // Of a run of equal keys just the last is written: {"b":1,"a":2,"b":3} sorts to a, b, b
        // and gives {"a":2,"b":3}.
        if (k + 1 < members.size() && members[k + 1].key == members[k].key) continue;
        if (!first) out += ',';
        first = false;
        append_json_string(out, members[k].key);
        out += ':';
        append_compact(out, members[k].value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string canonical_json(ValueRef value) {
  std::string out;
  append_compact(out, value);
  return out;
}

}  // namespace tavo::json
