#pragma once
// The written forms of a record, as the record tests compare them.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <string_view>

#include "json/read_record.hpp"
#include "json/value_tree.hpp"
#include "json/writer.hpp"

namespace tavo::proto::records::records_test {

/// Compact text, declared key order.
inline std::string text_of(const auto& record) {
  std::string out;
  json::write_record_text(out, record);
  return out;
}

/// The in-memory value serialised: keys in ascending byte order.
inline std::string sorted_of(const auto& record) {
  return boost::json::serialize(json::write_record(record));
}

/// What reading `text` as one whole T gives: "" when it reads, else the error without
/// its position suffix.
template <class T>
std::string text_error(std::string_view text) {
  auto r = json::read_json<T>(text);
  if (r) return "";
  std::string e = r.error();
  return e.substr(0, e.rfind(" at line "));
}

/// The error of the buffered source (the text first buffered whole), "" when it reads.
template <class T>
Result<T> read_buffered(std::string_view text) {
  json::TextCursor cur(text);
  json::ValueTree tree;
  if (!json::read_value_tree(cur, tree) || !cur.finish()) return fail("syntax: " + cur.error().text());
  return json::read_json<T>(tree.root());
}

/// The same from a parsed JSON document.
template <class T>
Result<T> read_document(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value document = boost::json::parse(text, ec);
  if (ec) return fail("syntax: " + ec.message());
  return json::read_json_value<T>(document);
}

/// Expects the three sources to agree on `text`: all read the same record (error ""), or
/// all fail with `error` (the text reader's without its position). `document` false
/// leaves the parsed-document source out (Boost.JSON keeps only one of repeated keys).
template <class T>
void expect_sources_agree(std::string_view text, std::string_view error, bool document = true) {
  SCOPED_TRACE(text);
  const auto from_text = json::read_json<T>(text);
  const auto buffered = read_buffered<T>(text);
  EXPECT_EQ(text_error<T>(text), error);
  EXPECT_EQ(buffered ? "" : buffered.error(), error);
  if (document) {
    const auto parsed = read_document<T>(text);
    EXPECT_EQ(parsed ? "" : parsed.error(), error);
    if (from_text && parsed) {
      EXPECT_TRUE(*from_text == *parsed);
    }
  }
  if (from_text && buffered) {
    EXPECT_TRUE(*from_text == *buffered);
  }
}

}  // namespace tavo::proto::records::records_test
