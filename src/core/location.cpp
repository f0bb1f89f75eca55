/*
 * Checks geographic points, formats them as console arguments, and converts the per-VM choices to
 * and from JSON. The file-level functions handle the outer object keyed by VM id and hand each
 * value to the LocationSource reader and writer in the second half. Those tag the object with
 * "mode" and borrow a small helper record for the "point" field. Reading checks the JSON shape but
 * not the coordinate ranges, which validate covers.
 */
#include "core/location.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "core/input.hpp"
#include "json/internally_tagged.hpp"

namespace tavo::core {
namespace {

// An inclusive range with the words for its error message; `unit` carries its own leading space so
// that it can follow the number directly.
struct Bound {
  std::string_view name;
  double low, high;
  std::string_view unit;
};
constexpr Bound kLatitude{"latitude", -90, 90, ""};
constexpr Bound kLongitude{"longitude", -180, 180, ""};
constexpr Bound kAltitude{"altitude", -1000, 10000, " metres"};

// Both ends are allowed: latitude 90 passes and 90.5 fails. NaN and the infinities are refused.
CoreResult<void> check(const Bound& b, double value) {
  if (std::isfinite(value) && value >= b.low && value <= b.high) return {};
  return fail(TavoError::with_text(
      ErrorKind::virtual_location,
      fmt::format("{} must be a finite value within {}..={}{}, got {}", b.name, plain_double_text(b.low),
                  plain_double_text(b.high), b.unit, plain_double_text(value))));
}

}  // namespace

CoreResult<void> GeoPoint::validate() const {
  TRY_VOID(check(kLatitude, latitude));
  TRY_VOID(check(kLongitude, longitude));
  if (altitude_m) TRY_VOID(check(kAltitude, *altitude_m));
  return {};
}

CoreResult<std::vector<std::string>> GeoPoint::geo_fix_args() const {
  TRY_VOID(validate());
  // Longitude goes before latitude, the reverse of the field order in GeoPoint: latitude 52.52 and
  // longitude 13.405 give "geo fix 13.405000 52.520000".
  std::vector<std::string> args{"geo", "fix", format_coordinate(longitude), format_coordinate(latitude)};
  if (altitude_m) args.push_back(format_coordinate(*altitude_m));
  return args;
}

std::string format_coordinate(double value) {
  std::string text = fmt::format("{:.6f}", value);
  // Tiny negatives round to a signed zero: -0.0000001 prints as "-0.000000" and loses its sign
  // here, while -0.000001 keeps it.
  if (text == "-0.000000") text.erase(0, 1);
  return text;
}

std::string locations_to_pretty_json(const LocationMap& map) {
  std::string compact = "{";
  for (const auto& [id, source] : map) {
    // A size above 1 means an entry already follows the opening brace, so a comma is due.
    if (compact.size() > 1) compact.push_back(',');
    json::append_json_string(compact, id.text);
    compact.push_back(':');
    json::write_value_text(compact, source);
  }
  compact.push_back('}');
  return json::indent_json_text(compact);
}

Result<LocationMap> read_locations_json(std::string_view text) {
  json::TextCursor cur(text);
  json::ValueTree tree;
  // finish() is checked too, so that text left over after the JSON value is an error.
  if (!json::read_value_tree(cur, tree) || !cur.finish()) return tavo::fail(cur.error().text());
  const json::ValueRef root = tree.root();
  if (root.kind() != json::ValueKind::object) return tavo::fail(json::invalid_type(root.unexpected(), "a map"));
  LocationMap out;
  // Keys and values are siblings in the tree: next() of a key is its value, and next() of the
  // value is the following key.
  json::ValueRef key = root.first();
  for (std::uint32_t k = 0; k < root.count(); ++k) {
    const json::ValueRef value = key.next();
    LocationSource source;
    std::string error;
    // One bad entry fails the whole read; no partial map is returned.
    if (!json::Reader<LocationSource>::tree(value, source, error)) return tavo::fail(std::move(error));
    // A repeated id: the later entry wins.
    out.insert_or_assign(VmId::from(std::string(key.string())), std::move(source));
    key = value.next();
  }
  return out;
}

}  // namespace tavo::core

namespace tavo::json {
namespace {

// Stands for the fixed variant without its tag, so the record machinery can handle "point" while
// "mode" is dealt with separately.
struct FixedPoint {
  core::GeoPoint point;
};

}  // namespace

// Placed between two unnamed namespaces because a specialisation must sit in a namespace that
// encloses its template.
template <>
inline constexpr auto record_fields<FixedPoint> = FieldTable{required("point", &FixedPoint::point)};

namespace {

// The order matters: the reader compares the index with 0 for "off", and both writers pick 1 for
// "fixed".
constexpr std::array<std::string_view, 2> kModes = {"off", "fixed"};
constexpr InternallyTagged kLocationFamily{"mode", "internally tagged enum LocationSource", kModes};
constexpr RecordStyle kFixedStyle{"struct variant ", "LocationSource::Fixed", true};

}  // namespace

TAVO_DEFINE_RECORD_READER(core::GeoPoint)

bool Reader<core::LocationSource, void>::text(TextCursor& cur, core::LocationSource& out) {
  return read_tagged_text(cur, kLocationFamily, out);
}

bool Reader<core::LocationSource, void>::tree(ValueRef v, core::LocationSource& out, std::string& error) {
  std::size_t index = 0;
  if (!find_internal_tag(v, kLocationFamily, index, error)) return false;
  if (index == 0) {
    out = core::LocationSource::off();  // whatever else the object holds
    return true;
  }
  // Read into a local first, so `out` is not assigned when the point is missing or malformed.
  FixedPoint fixed;
  if (!read_tagged_variant(v, fixed, kFixedStyle, error)) return false;
  out = core::LocationSource::at(fixed.point);
  return true;
}

void ValueWriter<core::LocationSource>::text(std::string& out, const core::LocationSource& source) {
  // `out` may already hold earlier text, such as the rest of the map, so the start of this object
  // is remembered for placing the tag.
  const std::size_t start = out.size();
  if (source.fixed) {
    write_record_text(out, FixedPoint{*source.fixed});
  } else {
    // An empty object gives the tag a place to go, ending as {"mode":"off"}.
    out.append("{}");
  }
  insert_tag_text(out, start, kLocationFamily.tag_key, kModes[source.fixed ? 1 : 0]);
}

boost::json::value ValueWriter<core::LocationSource>::tree(const core::LocationSource& source) {
  boost::json::object o;
  o.emplace("mode", kModes[source.fixed ? 1 : 0]);
  if (source.fixed) o.emplace("point", write_record(*source.fixed));  // "mode" < "point": sorted
  return o;
}

}  // namespace tavo::json
