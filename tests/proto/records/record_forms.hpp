#pragma once
// The written forms of a record, as the record tests compare them.

#include <boost/json/serialize.hpp>

#include <string>
#include <string_view>

#include "proto/json/read_record.hpp"
#include "proto/json/writer.hpp"

namespace tavo::proto::records::test {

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

}  // namespace tavo::proto::records::test
