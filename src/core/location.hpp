#pragma once
// A virtual geographic position per VM: the point with its bounds, the per-VM choice (no
// position or a fixed point), and the argument list of the emulator console's "geo fix"
// command. The workspace keeps every VM's choice in "locations.json" (storage.hpp).

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/ordered_map.hpp"
#include "core/vm_config.hpp"
#include "json/fields.hpp"
#include "json/writer.hpp"

namespace tavo::core {

struct GeoPoint {
  double latitude = 0;   // degrees north, -90..=90
  double longitude = 0;  // degrees east, -180..=180
  std::optional<double> altitude_m;  // metres, -1000..=10000

  /// The first failing bound, as a VirtualLocation error ("latitude must be a finite value
  /// within -90..=90, got 95").
  CoreResult<void> validate() const;
  /// "geo", "fix", the longitude, the latitude and the altitude when present, each with
  /// six decimals; validates first.
  CoreResult<std::vector<std::string>> geo_fix_args() const;
  friend bool operator==(const GeoPoint&, const GeoPoint&) = default;
};

/// No virtual position ({"mode": "off"}), or a fixed one ({"mode": "fixed", "point": ...}).
struct LocationSource {
  std::optional<GeoPoint> fixed;

  static LocationSource off() { return {}; }
  static LocationSource at(GeoPoint point) { return {point}; }
  CoreResult<void> validate() const { return fixed ? fixed->validate() : CoreResult<void>{}; }
  friend bool operator==(const LocationSource&, const LocationSource&) = default;
};

/// Every VM's choice, in the order the VMs were first given one.
using LocationMap = InsertionOrderedMap<VmId, LocationSource>;

/// The value with exactly six decimals, rounded; "-0.000000" becomes "0.000000".
std::string format_coordinate(double value);

/// The pretty JSON text of the locations file ("{}" when empty).
std::string locations_to_pretty_json(const LocationMap& map);
/// Reads a locations file: the whole text, or the reader's error. Out-of-range points are
/// not checked here.
Result<LocationMap> read_locations_json(std::string_view text);

}  // namespace tavo::core

namespace tavo::json {

template <>
inline constexpr auto record_fields<core::GeoPoint> = FieldTable{
    required("latitude", &core::GeoPoint::latitude),
    required("longitude", &core::GeoPoint::longitude),
    optional("altitude_m", &core::GeoPoint::altitude_m).written_as_null_when_absent(),
};
template <>
inline constexpr std::string_view record_name<core::GeoPoint> = "GeoPoint";
TAVO_DECLARE_RECORD_READER(core::GeoPoint);

/// Internally tagged by "mode"; failures name "internally tagged enum LocationSource" or
/// "struct variant LocationSource::Fixed".
template <>
struct Reader<core::LocationSource, void> {
  static bool text(TextCursor& cur, core::LocationSource& out);
  static bool tree(ValueRef v, core::LocationSource& out, std::string& error);
};
template <>
struct ValueWriter<core::LocationSource> {
  static void text(std::string& out, const core::LocationSource& source);
  static boost::json::value tree(const core::LocationSource& source);
};

}  // namespace tavo::json
