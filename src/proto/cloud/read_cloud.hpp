#pragma once
// The four ways a cloud record is read, and lists read entry by entry.
//
//   read_cloud_reply<T>(bytes)   the whole body of an HTTP reply: one value, white space
//                                around it, strings valid UTF-8;
//   read_cloud_text<T>(text)     a JSON text in memory (a signalling frame, a cache file);
//   read_cloud_held<T>(value)    a value buffered before its type was known; errors carry
//                                no position (the enclosing reader adds its own);
//   read_cloud_value<T>(value)   a parsed value (a command argument): keys visited in
//                                ascending byte order, a repeated key's last value, no
//                                position, "expected fewer elements in array" for a
//                                too-long array form.
// Each yields the whole record or one error text; nothing partly read is kept.
//
// EntryList<T> is a list of directory entries (mesh nodes, relay certificates): an entry
// that does not read is left out and its index and error text are kept beside the list,
// so that one entry of a kind this build does not know cannot blind the whole directory.
// A list that is malformed as JSON, or is not a list, still fails as a whole.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "json/read_record.hpp"
#include "json/writer.hpp"

namespace tavo::proto::cloud {

/// An entry of a directory list that was left out: its index in the list as received and
/// the reader's error text (with its position where the entry point gives one).
struct SkippedEntry {
  std::size_t index = 0;
  std::string error;
  friend bool operator==(const SkippedEntry&, const SkippedEntry&) = default;
};

template <class T>
struct EntryList {
  std::vector<T> entries;
  std::vector<SkippedEntry> skipped;
  /// No entry was read (a writer may then leave the list out).
  bool empty() const { return entries.empty(); }
  friend bool operator==(const EntryList&, const EntryList&) = default;
};

/// A record as compact JSON text, keys in declared order.
template <json::FieldRecord R>
std::string write_cloud_json(const R& record) {
  std::string out;
  json::write_record_text(out, record);
  return out;
}

template <class T>
Result<T> read_cloud_reply(std::string_view bytes) {
  json::ReadOptions options;
  options.validate_utf8 = true;
  return json::read_json<T>(bytes, options);
}

template <class T>
Result<T> read_cloud_text(std::string_view text) {
  return json::read_json<T>(text);
}

template <class T>
Result<T> read_cloud_held(json::ValueRef value) {
  return json::read_json<T>(value);
}

template <class T>
Result<T> read_cloud_value(const boost::json::value& value) {
  boost::json::value sorted = value;
  json::sort_keys(sorted);
  return json::read_json_value<T>(sorted);
}

}  // namespace tavo::proto::cloud

namespace tavo::json {

template <class T>
struct Reader<proto::cloud::EntryList<T>> {
  static bool text(TextCursor& cur, proto::cloud::EntryList<T>& out) {
    int c = cur.peek_ws();
    if (c != '[') {
      if (c < 0) return cur.fail_next(syntax::eof_value);
      return cur.fail_invalid_type("a sequence");
    }
    if (!cur.enter()) return false;
    out.entries.clear();
    out.skipped.clear();
    bool first = true;
    bool more = false;
    for (std::size_t index = 0;; ++index) {
      if (!cur.next_element(first, more)) return false;
      if (!more) break;
      const TextCursor::Mark start = cur.mark();
      T entry{};
      if (Reader<T>::text(cur, entry)) {
        out.entries.push_back(std::move(entry));
        continue;
      }
      std::string error = cur.error().text();
      // Only a well-formed entry is left out; broken JSON (a number beyond the double
      // range included) fails the list.
      cur.rewind(start);
      if (!cur.skip_value(/*check_number_range=*/true)) return false;
      out.skipped.push_back({index, std::move(error)});
    }
    cur.leave();
    return cur.end_seq();
  }
  static bool tree(ValueRef v, proto::cloud::EntryList<T>& out, std::string& error) {
    if (v.kind() != ValueKind::array) {
      error = invalid_type(v.unexpected(), "a sequence");
      return false;
    }
    out.entries.clear();
    out.skipped.clear();
    ValueRef item = v.first();
    for (std::uint32_t k = 0; k < v.count(); ++k, item = item.next()) {
      T entry{};
      std::string entry_error;
      if (Reader<T>::tree(item, entry, entry_error)) {
        out.entries.push_back(std::move(entry));
      } else {
        out.skipped.push_back({k, std::move(entry_error)});
      }
    }
    return true;
  }
};

/// Written as the list of the entries that were read; the left-out ones are gone.
template <class T>
struct ValueWriter<proto::cloud::EntryList<T>> {
  static void text(std::string& out, const proto::cloud::EntryList<T>& list) {
    write_value_text(out, list.entries);
  }
  static boost::json::value tree(const proto::cloud::EntryList<T>& list) { return write_value(list.entries); }
};

}  // namespace tavo::json
