#pragma once
// Reading the records of the data directory's small files: each file is one object as
// its writer makes it (the positional array form is refused), with valid UTF-8 strings;
// anything the reader refuses leaves the record's defaults.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "app/base/small_file.hpp"
#include "base/result.hpp"
#include "base/utf8.hpp"
#include "json/read_record.hpp"

namespace tavo::app {

template <json::FieldRecord R>
Result<R> read_file_record(std::string_view text) {
  json::TextCursor cur(text, json::ReadOptions{.validate_utf8 = true});
  R out{};
  const json::RecordStyle style{"struct ", json::record_name<R>, false};
  if (!json::read_record(cur, out, style) || !cur.finish()) return fail(cur.error().text());
  return out;
}

/// The record of a file read as UTF-8 text (a file that is not counts as unreadable).
template <json::FieldRecord R>
R load_file_record(const std::filesystem::path& path, std::size_t max_bytes) {
  const auto text = read_small_file(path, max_bytes);
  if (!text || !is_valid_utf8(*text)) return R{};
  auto record = read_file_record<R>(*text);
  if (!record) return R{};
  return std::move(*record);
}

}  // namespace tavo::app
