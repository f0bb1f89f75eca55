#include "proto/cloud/relay_substream.hpp"

#include "base/utf8.hpp"

namespace tavo::proto::cloud {
namespace {

// The index of a lane suffix: "+"? digits, at most 255 as an 8-bit number, below 16.
std::optional<unsigned> lane_index(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  if (value >= 16) return std::nullopt;
  return value;
}

// (base, lane) for one kind: "__kind" at the end, or "__kind_N" at the last occurrence.
std::optional<RelaySubstream> split_kind(std::string_view sid, std::string_view kind) {
  const std::string bare = "__" + std::string(kind);
  if (sid.size() > bare.size() && sid.ends_with(bare))
    return RelaySubstream{sid.substr(0, sid.size() - bare.size()), std::string(kind) + ":0"};
  const std::string numbered = bare + "_";
  const std::size_t at = sid.rfind(numbered);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const auto index = lane_index(sid.substr(at + numbered.size()));
  if (!index) return std::nullopt;
  return RelaySubstream{sid.substr(0, at), std::string(kind) + ":" + std::to_string(*index)};
}

}  // namespace

RelaySubstream split_relay_substream_sid(std::string_view sid) {
  sid = trim_white_space(sid);
  if (auto media = split_kind(sid, "media")) return *media;
  if (auto raw = split_kind(sid, "raw")) return *raw;
  return RelaySubstream{sid, std::nullopt};
}

}  // namespace tavo::proto::cloud
