#pragma once
// Lists of signed or directory entries read one entry at a time. An entry that does not
// read is left out, and its index and error text are kept beside the list for a
// diagnostic line, so one entry of a kind this build does not know (a new node kind, a
// new field type) cannot blind the reader to every other entry. A list that is not a
// JSON array, or whose text is malformed, still fails whole; a caller never receives
// half of an entry.

#include <cstddef>
#include <string>
#include <vector>

#include "json/read_record.hpp"

namespace tavo::proto::cloud {

struct SkippedEntry {
  std::size_t index = 0;  // place in the list, from 0
  std::string error;      // the entry's own reading error

  friend bool operator==(const SkippedEntry&, const SkippedEntry&) = default;
};

template <class T>
struct EntryList {
  std::vector<T> entries;        // the entries that read, in list order
  std::vector<SkippedEntry> skipped;

  friend bool operator==(const EntryList&, const EntryList&) = default;
};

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
    out = {};
    bool first = true;
    bool more = false;
    for (std::size_t index = 0;; ++index) {
      if (!cur.next_element(first, more)) return false;
      if (!more) break;
      // Read on a copy, so that a failed entry leaves the cursor where it began and the
      // entry can be stepped over as one value.
      TextCursor attempt = cur;
      T entry{};
      if (Reader<T>::text(attempt, entry)) {
        cur = std::move(attempt);
        out.entries.push_back(std::move(entry));
        continue;
      }
      if (!cur.skip_value()) return false;
      out.skipped.push_back({index, attempt.error().text()});
    }
    cur.leave();
    return cur.end_seq();
  }
  static bool tree(ValueRef v, proto::cloud::EntryList<T>& out, std::string& error) {
    if (v.kind() != ValueKind::array) {
      return detail::fail_tree(error, invalid_type(v.unexpected(), "a sequence"));
    }
    out = {};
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

}  // namespace tavo::json
