#pragma once
// The envelope of an adjacently tagged message: an object {"<tag>": name, "<content>":
// value} with the two keys in either order and other keys skipped, or the array form
// [name, value]. When the content comes first it is held as a buffered value until the
// name says which reader takes it. One reader serves every message family (requests,
// events); the family supplies its names and its content readers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/cursor.hpp"
#include "json/value_tree.hpp"

namespace tavo::json {

/// What the envelope reader asks of the message being read; `index` is the position of
/// the name in `TaggedEnvelope::names`.
class TaggedContent {
 public:
  /// Reads the content of `index` straight from the text at the cursor.
  virtual bool read_text(std::size_t index, TextCursor& cur) = 0;
  /// Reads it from the buffered value; the error message carries no position.
  virtual bool read_tree(std::size_t index, ValueRef content, std::string& error) = 0;
  /// The message when the content key is absent; false when `index` needs content.
  virtual bool read_absent(std::size_t index) = 0;

 protected:
  ~TaggedContent() = default;
};

struct TaggedEnvelope {
  std::string_view tag_key;      // "event"
  std::string_view content_key;  // "data"
  std::string_view expecting;    // "adjacently tagged enum TrpRpcMessage"
  std::span<const std::string_view> names;
  /// A further top-level key whose unsigned integer value is reported ("req_id"); it is
  /// skipped like any other key. Empty: none.
  std::string_view id_key;
};

/// Reads one whole text at a fresh cursor: the envelope, then only white space. On failure
/// the cursor holds the one positioned error. `id` is set to the value of the last
/// `id_key` member met that is an unsigned 64-bit integer (reset when a later one is not).
bool read_tagged(TextCursor& cur, const TaggedEnvelope& envelope, TaggedContent& content,
                 std::optional<std::uint64_t>& id);

/// The unsigned integer value of the last top-level `key` of the object `text`, as far as
/// the text is well-formed; none when absent or not such a number. For a text that failed
/// to read, whose id may stand after the failure point.
std::optional<std::uint64_t> top_level_id(std::string_view text, std::string_view key);

}  // namespace tavo::json
