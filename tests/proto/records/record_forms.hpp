#pragma once
// The written forms of a record, as the record tests compare them.

#include <boost/json/serialize.hpp>

#include <string>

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

}  // namespace tavo::proto::records::test
