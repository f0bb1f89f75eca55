// Virtual locations: the bounds of a point, the console's "geo fix" arguments, coordinates
// with six decimals, and the JSON of one choice and of the whole file.

#include <gtest/gtest.h>

#include <cmath>

#include "core/location.hpp"
#include "json/read_record.hpp"

namespace tavo::core {
namespace {

// Both ends of each range are allowed, as the first two points show. Latitude is checked before
// longitude, so the point 95, 200 is reported for its latitude alone. NaN and infinity are refused
// too.
TEST(GeoPoint, BoundsInOrderWithTheirTexts) {
  const double nan = std::nan("");
  const struct {
    GeoPoint point;
    std::string error;  // empty: valid
  } cases[] = {
      {{90, -180, 10000}, ""},
      {{-90, 180, -1000}, ""},
      {{90.000001, 0, std::nullopt},
       "Virtual location error: latitude must be a finite value within -90..=90, got 90.000001"},
      {{0, nan, std::nullopt}, "Virtual location error: longitude must be a finite value within -180..=180, got NaN"},
      {{0, 0, -1000.5},
       "Virtual location error: altitude must be a finite value within -1000..=10000 metres, got -1000.5"},
      {{95, 200, std::nullopt}, "Virtual location error: latitude must be a finite value within -90..=90, got 95"},
      {{0, 0, INFINITY}, "Virtual location error: altitude must be a finite value within -1000..=10000 metres, got inf"},
  };
  for (const auto& c : cases) {
    const auto r = c.point.validate();
    EXPECT_EQ(r ? std::string() : r.error().text(), c.error);
    // A source built from the point must give the same verdict as the point itself.
    EXPECT_EQ(LocationSource::at(c.point).validate().has_value(), c.error.empty());
  }
  // With the location off there is no point to check.
  EXPECT_TRUE(LocationSource::off().validate());
}

TEST(GeoPoint, GeoFixArgsPutLongitudeFirstWithSixDecimals) {
  using Args = std::vector<std::string>;
  // GeoPoint takes latitude first, but the arguments carry longitude first, so the two values swap
  // places. A missing altitude leaves out the last argument.
  EXPECT_EQ((GeoPoint{31.2304, 121.4737, std::nullopt}.geo_fix_args()), (Args{"geo", "fix", "121.473700", "31.230400"}));
  EXPECT_EQ((GeoPoint{31.2304, 121.4737, 12.5}.geo_fix_args()),
            (Args{"geo", "fix", "121.473700", "31.230400", "12.500000"}));
  // The point is validated before formatting: 91 is beyond the latitude limit of 90.
  EXPECT_FALSE((GeoPoint{91, 0, std::nullopt}.geo_fix_args()));
  // A value that rounds to zero must lose its minus sign, so -0.0000001 becomes "0.000000", while
  // -0.5 keeps its sign.
  const struct {
    double value;
    const char* text;
  } coords[] = {{-0.0000001, "0.000000"}, {-0.5, "-0.500000"}, {-0.0, "0.000000"}, {1.0000005, "1.000001"}};
  for (const auto& c : coords) EXPECT_EQ(format_coordinate(c.value), c.text) << c.value;
}

TEST(LocationsJson, WritesThePrettyFileInMapOrderAndReadsItBack) {
  LocationMap map;
  // vm-b goes in first and must be written first, so the map keeps insertion order and does not
  // sort by id.
  map.insert_or_assign(VmId::from("vm-b"), LocationSource::off());
  map.insert_or_assign(VmId::from("vm-a"), LocationSource::at({31.2304, 121.4737, std::nullopt}));
  const std::string text = locations_to_pretty_json(map);
  EXPECT_EQ(text, R"({
  "vm-b": {
    "mode": "off"
  },
  "vm-a": {
    "mode": "fixed",
    "point": {
      "latitude": 31.2304,
      "longitude": 121.4737,
      "altitude_m": null
    }
  }
})");
  EXPECT_EQ(read_locations_json(text), map);
  EXPECT_EQ(locations_to_pretty_json(LocationMap{}), "{}");

  // The second "a" replaces the first, the unknown "extra" field is ignored, and fields may come
  // in any order. The result is latitude 1 and longitude 2.
  const auto later_wins = read_locations_json(
      R"({"a":{"mode":"off","extra":1},"a":{"point":{"longitude":2,"latitude":1},"mode":"fixed"}})");
  ASSERT_TRUE(later_wins) << later_wins.error();
  ASSERT_EQ(later_wins->size(), 1u);
  EXPECT_EQ(*later_wins->find(VmId::from("a")), LocationSource::at({1, 2, std::nullopt}));
  // In turn: not an object, text after the end, an unknown mode, a fixed mode without its point,
  // and a point without longitude.
  for (const char* bad : {"[]", R"({} x)", R"({"a":{"mode":"moving"}})", R"({"a":{"mode":"fixed"}})",
                          R"({"a":{"mode":"fixed","point":{"latitude":1}}})"}) {
    EXPECT_FALSE(read_locations_json(bad)) << bad;
  }
  EXPECT_EQ(json::read_json<LocationSource>(R"({"mode":"fixed"})").error(),
            "missing field `point` at line 1 column 16");
}

}  // namespace
}  // namespace tavo::core
