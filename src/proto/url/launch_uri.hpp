#pragma once
// Launch links: one app of one remote device, opened directly. Written in the
// application's own scheme ("tavoremote://launch?host=...&target=...&pkg=...") or as a
// universal link on kUniversalLinkHost with the path "/launch" and the same query.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/json/object.hpp>

#include "base/result.hpp"
#include "json/fields.hpp"

namespace tavo::json {
class ValueRef;
}

namespace tavo::proto::url {

/// The web host of universal launch links.
inline constexpr std::string_view kUniversalLinkHost = "link.tavoremote.com";

struct RemoteAppLaunchUri {
  std::string host;          // device id of the host to connect to
  std::string target;        // the target on that host
  std::string package_name;  // the Android package to launch
  std::optional<std::string> orientation;  // "portrait" or "landscape" when parsed
  bool standalone = true;
  std::optional<std::string> title;
  std::optional<std::string> addr;  // an address by which the host can be reached

  friend bool operator==(const RemoteAppLaunchUri&, const RemoteAppLaunchUri&) = default;

  /// "tavoremote://launch?host=..&target=..&pkg=..&standalone=0|1" then orientation when
  /// present, title and addr when present and not blank; values percent-encoded.
  static std::string to_scheme_url(const RemoteAppLaunchUri& uri);
  /// The scheme URL on "https://" + kUniversalLinkHost + "/launch?".
  static std::string to_universal_link(const RemoteAppLaunchUri& uri);
  /// A complete launch link in either form, or none; never fails otherwise.
  static std::optional<RemoteAppLaunchUri> parse(std::string_view text);
};

/// 1 to 180 bytes of ASCII letters, digits, "-", "." and "_", with a "." inside and none
/// at either end.
bool is_safe_package_name(std::string_view name);

/// "p", "portrait", "vertical" give "portrait"; "l", "landscape", "horizontal" give
/// "landscape" (trimmed, ASCII case ignored); anything else none.
std::optional<std::string> normalize_orientation(std::string_view text);

/// The record's JSON: compact text in declared order, or an object with sorted keys.
/// Orientation and title are written as null when absent, addr is left out.
std::string write_launch_uri_text(const RemoteAppLaunchUri& uri);
boost::json::object write_launch_uri(const RemoteAppLaunchUri& uri);

/// Reads the record from JSON text or from a buffered value (object or 7-element array).
Result<RemoteAppLaunchUri> read_launch_uri(std::string_view json_text);
Result<RemoteAppLaunchUri> read_launch_uri(json::ValueRef value);

}  // namespace tavo::proto::url

namespace tavo::json {

template <>
inline constexpr auto record_fields<proto::url::RemoteAppLaunchUri> = FieldTable{
    required("host", &proto::url::RemoteAppLaunchUri::host),
    required("target", &proto::url::RemoteAppLaunchUri::target),
    required("package_name", &proto::url::RemoteAppLaunchUri::package_name),
    optional("orientation", &proto::url::RemoteAppLaunchUri::orientation).written_as_null_when_absent(),
    required("standalone", &proto::url::RemoteAppLaunchUri::standalone),
    optional("title", &proto::url::RemoteAppLaunchUri::title).written_as_null_when_absent(),
    optional("addr", &proto::url::RemoteAppLaunchUri::addr),
};
template <>
inline constexpr std::string_view record_name<proto::url::RemoteAppLaunchUri> = "RemoteAppLaunchUri";

}  // namespace tavo::json
