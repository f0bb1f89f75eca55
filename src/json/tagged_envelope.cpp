/*
 * Reads the envelope of a tagged message in one pass and hands its content to the reader the
 * message family supplies. read_tagged builds a short-lived EnvelopeReader, which picks the object
 * or the array form from the first byte. In the object form next_relevant walks the members, and
 * the key it meets first decides whether the content is read from the text or from a buffered
 * tree. All steps share one cursor, which keeps the error, so a false return is passed straight
 * up. top_level_id works apart from this, on a cursor of its own.
 */
#include "json/tagged_envelope.hpp"

#include <charconv>
#include <system_error>

#include "json/read_record.hpp"

namespace tavo::json {

namespace {

// Skips one value (its syntax checked as for any skipped value) and notes it in `id` when
// it is an unsigned integer that fits 64 bits.
bool skip_noting_id(TextCursor& cur, std::optional<std::uint64_t>& id) {
  // White space is passed first so that `start` falls on the value itself; from_chars skips none
  // and would find no number behind it.
  cur.peek_ws();
  const std::size_t start = cur.offset();
  if (!cur.skip_value()) return false;
  const std::string_view v = cur.text().substr(start, cur.offset() - start);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The number must fill the whole slice: 42 is noted, while 42.0 stops at the point, -1 and "42"
  // do not start as an unsigned number, and 2^64 overflows. Those four clear an id noted earlier.
  if (ec == std::errc() && end == v.data() + v.size()) {
    id = n;
  } else {
    id.reset();
  }
  return true;
}

// Holds references only, so the cursor, envelope, content and id must outlive it.
class EnvelopeReader {
 public:
  EnvelopeReader(TextCursor& cur, const TaggedEnvelope& envelope, TaggedContent& content,
                 std::optional<std::uint64_t>& id)
      : cur_(cur), env_(envelope), content_(content), id_(id) {}

  bool read() {
    int c = cur_.peek_ws();
    bool ok = false;
    if (c == '{') {
      ok = read_object();
    } else if (c == '[') {
      ok = read_array();
    } else if (c < 0) {
      ok = cur_.fail_next(syntax::eof_value);
    } else {
      ok = cur_.fail_invalid_type(env_.expecting);
    }
    return ok && cur_.finish();
  }

 private:
  enum class Key { tag, content, end };

  // The next of the two keys; skips other members; at the end consumes the closing brace.
  bool next_relevant(bool& first, Key& key) {
    for (;;) {
      bool more = false;
      std::string_view name;
      if (!cur_.next_key(first, more, name)) return false;
      if (!more) {
        // The brace is consumed before the caller sees Key::end, so a missing_field error raised
        // there stands after the brace.
        cur_.bump();
        cur_.leave();
        key = Key::end;
        return true;
      }
      if (name == env_.tag_key || name == env_.content_key) {
        key = name == env_.tag_key ? Key::tag : Key::content;
        return true;
      }
      const bool is_id = !env_.id_key.empty() && name == env_.id_key;
      if (!cur_.read_colon()) return false;
      if (!(is_id ? skip_noting_id(cur_, id_) : cur_.skip_value())) return false;
    }
  }

  bool duplicate(std::string_view key) {
    cur_.peek_ws();
    return cur_.fail_here(duplicate_field(key));
  }

  bool read_tag(std::size_t& index) { return cur_.read_colon() && read_name(cur_, env_.names, index); }

  // The tag may be first, {"event":"x","data":1}, and the content is then read in place; with
  // "data" first it goes through `held`.
  bool read_object() {
    if (!cur_.enter()) return false;
    bool first = true;
    Key key = Key::end;
    if (!next_relevant(first, key)) return false;
    if (key == Key::end) return cur_.fail_here(missing_field(env_.tag_key));
    std::size_t index = 0;
    if (key == Key::tag) {
      if (!read_tag(index)) return false;
      if (!next_relevant(first, key)) return false;
      if (key == Key::end) {
        // No content key came: the name alone is enough only if read_absent accepts its index.
        if (content_.read_absent(index)) return true;
        return cur_.fail_here(missing_field(env_.content_key));
      }
      if (key == Key::tag) return duplicate(env_.tag_key);
      if (!cur_.read_colon() || !content_.read_text(index, cur_)) return false;
    } else {
      // Content before the name: held as a buffered value until the name is known.
      ValueTree held;
      if (!cur_.read_colon() || !read_value_tree(cur_, held)) return false;
      if (!next_relevant(first, key)) return false;
      if (key == Key::end) return cur_.fail_here(missing_field(env_.tag_key));
      if (key == Key::content) return duplicate(env_.content_key);
      if (!read_tag(index)) return false;
      std::string error;
      if (!content_.read_tree(index, held.root(), error)) {
        // The place where the reader stands: after the name's value and its white space,
        // or after the closing brace when that comes next.
        if (cur_.peek_ws() == '}') cur_.bump();
        return cur_.fail_here(std::move(error));
      }
    }
    // The rest is still walked, for an id member or a repeated key. The content has been read by
    // now, so a failure from here on can leave content_ filled.
    if (!next_relevant(first, key)) return false;
    if (key == Key::end) return true;
    return duplicate(key == Key::tag ? env_.tag_key : env_.content_key);
  }

  // The array form has a fixed order, name then value, so nothing is buffered; it has no keys, so
  // `id` stays as it was.
  bool read_array() {
    if (!cur_.enter()) return false;
    bool first = true;
    bool more = false;
    if (!cur_.next_element(first, more)) return false;
    if (!more) {
      cur_.bump();
      return cur_.fail_here(invalid_length(0, env_.expecting));
    }
    std::size_t index = 0;
    if (cur_.peek_ws() != '"') return cur_.fail_invalid_type("variant identifier");
    if (!read_name(cur_, env_.names, index)) return false;
    if (!cur_.next_element(first, more)) return false;
    if (!more) {
      cur_.bump();
      return cur_.fail_here(invalid_length(1, env_.expecting));
    }
    if (!content_.read_text(index, cur_)) return false;
    cur_.leave();
    return cur_.end_seq();
  }

  TextCursor& cur_;
  const TaggedEnvelope& env_;
  TaggedContent& content_;
  std::optional<std::uint64_t>& id_;
};

}  // namespace

bool read_tagged(TextCursor& cur, const TaggedEnvelope& envelope, TaggedContent& content,
                 std::optional<std::uint64_t>& id) {
  return EnvelopeReader(cur, envelope, content, id).read();
}

// Each way out returns what was noted so far: {"req_id":7,"x":tru with "req_id" as the key gives
// 7, although the text breaks off later.
std::optional<std::uint64_t> top_level_id(std::string_view text, std::string_view key) {
  TextCursor cur(text);
  std::optional<std::uint64_t> id;
  if (cur.peek_ws() != '{' || !cur.enter()) return id;
  bool first = true;
  for (;;) {
    bool more = false;
    std::string_view name;
    if (!cur.next_key(first, more, name) || !more) return id;
    const bool is_id = name == key;
    if (!cur.read_colon()) return id;
    if (!(is_id ? skip_noting_id(cur, id) : cur.skip_value())) return id;
  }
}

}  // namespace tavo::json
