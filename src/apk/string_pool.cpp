#include "apk/string_pool.hpp"

#include <algorithm>
#include <cstdio>

#include "base/utf8.hpp"

namespace tavo::apk {
namespace {

constexpr std::uint16_t kStringPoolType = 0x0001;
constexpr std::uint32_t kUtf8Flag = 0x100;
// Room for every string of a pool without aliasing, even when each UTF-16 unit or
// invalid UTF-8 byte becomes a three-byte replacement character.
constexpr std::uint64_t kBudgetFactor = 3;
constexpr std::uint64_t kBudgetSlack = 64 * 1024;

}  // namespace

std::string utf16le_to_utf8(ByteView units) {
  std::string out;
  out.reserve(units.size() / 2);
  const std::size_t n = units.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t u = le16(units.data() + 2 * i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      const std::uint32_t lo = le16(units.data() + 2 * (i + 1));
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  return out;
}

std::expected<StringPool, std::string> StringPool::parse(ByteView data, std::size_t offset) {
  if (!fits(data, offset, 2)) return std::unexpected("truncated string pool type");
  const std::uint16_t type = le16(data.data() + offset);
  if (type != kStringPoolType) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04x", type);
    return std::unexpected(std::string("expected RES_STRING_POOL_TYPE (0x0001), got 0x") + hex);
  }
  const std::uint32_t header_size = le16_or0(data, offset + 2);
  const std::uint32_t chunk_size = le32_or0(data, offset + 4);
  const std::uint32_t count = le32_or0(data, offset + 8);
  const std::uint32_t flags = le32_or0(data, offset + 16);
  const std::uint32_t strings_start = le32_or0(data, offset + 20);
  if (!fits(data, offset, chunk_size)) return std::unexpected("string pool chunk out of bounds");
  if (count > kMaxPoolStrings) return std::unexpected("unreasonable string pool count");
  StringPool pool;
  pool.data_ = data;
  pool.chunk_end_ = offset + chunk_size;
  pool.table_ = offset + header_size;
  pool.strings_ = std::uint64_t{offset} + strings_start;
  pool.utf8_ = (flags & kUtf8Flag) != 0;
  const std::size_t table_room =
      pool.table_ <= pool.chunk_end_ ? (pool.chunk_end_ - pool.table_) / 4 : 0;
  pool.count_ = std::min<std::size_t>(count, table_room);
  pool.budget_ = kBudgetFactor * chunk_size + kBudgetSlack;
  return pool;
}

std::string_view StringPool::at(std::size_t i) const {
  if (i >= count_) return {};
  const std::uint64_t start = strings_ + le32(data_.data() + table_ + 4 * i);
  if (!cache_) cache_ = std::make_unique<Cache>();
  if (const auto it = cache_->by_start.find(start); it != cache_->by_start.end()) return it->second;
  std::string_view s = decode(start);
  if (s.size() > budget_) s = {};
  budget_ -= s.size();
  cache_->by_start.emplace(start, s);
  return s;
}

std::string_view StringPool::decode(std::uint64_t start) const {
  if (start >= chunk_end_) return {};
  const std::uint8_t* p = data_.data() + start;
  const std::size_t left = chunk_end_ - start;
  if (utf8_) {
    // The length in UTF-16 units (skipped), then the length in bytes.
    std::size_t at = (p[0] & 0x80) ? 2 : 1;
    if (at >= left) return {};
    std::size_t len = p[at];
    if (len & 0x80) {
      if (at + 1 >= left) return {};
      len = ((len & 0x7F) << 8) | p[at + 1];
      at += 2;
    } else {
      at += 1;
    }
    if (at > left) return {};
    const std::string_view raw(reinterpret_cast<const char*>(p + at), std::min(len, left - at));
    // Decoding never shrinks text, so a string longer than what is left of the budget is
    // refused before any work.
    if (raw.size() > budget_) return {};
    if (is_valid_utf8(raw)) return raw;
    return keep(to_utf8_lossy(raw));
  }
  if (left < 2) return {};
  std::size_t units = le16(p);
  std::size_t at = 2;
  if (units & 0x8000) {
    if (left < 4) return {};
    units = ((units & 0x7FFF) << 16) | le16(p + 2);
    at = 4;
  }
  units = std::min(units, (left - at) / 2);
  if (units > budget_) return {};
  return keep(utf16le_to_utf8(ByteView(p + at, 2 * units)));
}

std::string_view StringPool::keep(std::string text) const {
  if (text.size() > budget_) return {};
  return cache_->owned.emplace_back(std::move(text));
}

}  // namespace tavo::apk
