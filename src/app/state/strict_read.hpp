#pragma once
// Reading the records of the data directory's small files: each file is one object as
// its writer makes it (the positional array form is refused), with valid UTF-8 strings;
// anything the reader refuses leaves the record's defaults, the refused file kept aside.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/atomic_file.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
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

/// The record of a file read as UTF-8 text; the defaults when it is missing. A file that
/// cannot be read, is not UTF-8 or does not read as the record is kept aside
/// ("<file>.damaged-<epoch ms>", named in the diagnostic log) and the defaults taken, so
/// that the next save does not destroy it.
template <json::FieldRecord R>
R load_file_record(const std::filesystem::path& path, std::size_t max_bytes) {
  auto text = read_file_if_exists(path, max_bytes);
  if (text && !*text) return R{};
  Result<R> record = !text                        ? Result<R>(std::unexpected(std::move(text.error())))
                     : !is_valid_utf8(**text)     ? Result<R>(fail("the file is not UTF-8 text"))
                                                  : read_file_record<R>(**text);
  if (record) return std::move(*record);
  (void)keep_damaged_file_aside(path, now_epoch_ms(), record.error());
  return R{};
}

}  // namespace tavo::app
