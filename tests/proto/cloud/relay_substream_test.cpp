#include "proto/cloud/relay_substream.hpp"

#include <gtest/gtest.h>

namespace tavo::proto::cloud {
namespace {

TEST(RelaySubstream, SplitsLaneSuffixes) {
  struct Case {
    std::string_view sid, base;
    std::optional<std::string_view> lane;
  };
  const Case cases[] = {
      {"s__media", "s", "media:0"},
      {" s__media_3\n", "s", "media:3"},
      {"s__media_03", "s", "media:3"},
      {"s__media_+3", "s", "media:3"},
      {"s__media_15", "s", "media:15"},
      {"s__media_16", "s__media_16", std::nullopt},
      {"s__media_256", "s__media_256", std::nullopt},
      {"s__media_", "s__media_", std::nullopt},
      {"s__raw", "s", "raw:0"},
      {"s__raw_7", "s", "raw:7"},
      {"s__raw__media", "s__raw", "media:0"},
      {"__media", "__media", std::nullopt},
      {"__media_2", "__media_2", std::nullopt},
      {"plain", "plain", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    const auto r = split_relay_substream_sid(c.sid);
    EXPECT_EQ(r.base, c.base);
    EXPECT_EQ(r.lane.has_value(), c.lane.has_value());
    if (r.lane && c.lane) {
      EXPECT_EQ(*r.lane, *c.lane);
    }
  }
}

}  // namespace
}  // namespace tavo::proto::cloud
