#pragma once
// Relay session ids of parallel sub-streams (lanes): a base session id followed by
// "__media" / "__raw" (lane 0) or "__media_N" / "__raw_N" (N from 0 to 15).

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavo::proto::cloud {

struct RelaySubstream {
  std::string_view base;             // a part of the trimmed input
  std::optional<std::string> lane;   // "media:3", "raw:0", ... or none
};

/// Splits a relay session id (trimmed of Unicode white space) into its base id and lane.
/// Media suffixes are tried before raw ones, so "s__raw__media" is base "s__raw", lane
/// "media:0". A lane index is an optional "+" then decimal digits (leading zeros allowed)
/// of a value below 16; anything that matches no rule is the whole id with no lane.
RelaySubstream split_relay_substream_sid(std::string_view sid);

}  // namespace tavo::proto::cloud
