#pragma once
// Remote app shortcuts: a launcher on a home screen or desktop that opens one app of one
// remote device through its launch link. The request and result records, the rules that
// turn user texts into safe names, and one builder per target system. On this platform
// the native creation refuses (the web clip page is the way); the desktop creators are
// built with it for desktop builds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/object.hpp>

#include "base/result.hpp"
#include "json/fields.hpp"
#include "proto/url/launch_uri.hpp"

namespace tavo::app::desktop {

struct RemoteShortcutRequest {
  std::string app_name;
  std::optional<std::string> host_label;
  proto::url::RemoteAppLaunchUri launch_uri;
  std::optional<std::string> icon_data_url;
  std::string destination;  // where desktop builds place the shortcut
};

struct CreatedShortcutArtifact {
  std::string platform;
  std::string path;
  std::string launch_url;
  std::string app_user_model_id;
};

/// The request from JSON (unknown keys ignored); errors name "struct RemoteShortcutRequest".
Result<RemoteShortcutRequest> read_remote_shortcut_request(std::string_view json_text);
Result<CreatedShortcutArtifact> read_created_shortcut_artifact(std::string_view json_text);
std::string write_created_shortcut_artifact(const CreatedShortcutArtifact& artifact);

/// ASCII letters (lower-cased) and digits kept, every other character one "-", "-"
/// trimmed from both ends, at most 80 characters; "app" when nothing is left.
std::string sanitize_id_slug(std::string_view text);

/// Trimmed, with NUL, "\"", "*", "/", ":", "<", ">", "?", "\\" and "|" as "-" and other
/// control characters as spaces, trimmed again and of "." at both ends; "TaVo Remote App"
/// when nothing is left.
std::string sanitize_filename(std::string_view text);

/// The 22-byte single-image ICO header (256 x 256, 32 bits) followed by `png` unchanged.
std::vector<std::uint8_t> wrap_png_in_ico(std::span<const std::uint8_t> png);

/// The iOS web clip page: a home-screen page that replaces itself with the launch link.
std::string build_ios_webclip_html(const RemoteShortcutRequest& request);

/// The HarmonyOS want object that starts the app with the launch link.
boost::json::object build_harmonyos_want_json(const RemoteShortcutRequest& request);

/// What the native creators take, prepared from a request.
struct PreparedShortcut {
  std::string name;       // display name, also the file or bundle name
  std::string slug;       // sanitize_id_slug of host, target and package
  std::string bundle_id;  // "com.tavovm.remote.app." + slug
  std::string launch_link;
  std::optional<std::vector<std::uint8_t>> icon_png;
};
PreparedShortcut prepare_native_shortcut(const RemoteShortcutRequest& request);

/// Prepares the request, then refuses: desktop file shortcuts are not made on this
/// platform. Blocking; call on a blocking worker.
Result<CreatedShortcutArtifact> create_native_remote_shortcut(const RemoteShortcutRequest& request);

/// Writes "tavo-remote-<slug>.desktop" in `dir` (and the icon under $HOME's icon theme
/// folder when given); the entry's path, or the file system's error. A failed icon write
/// falls back to the theme icon name.
Result<std::filesystem::path> create_linux_xdg_shortcut(const std::filesystem::path& dir, std::string_view name,
                                                        std::string_view slug, std::string_view launch_link,
                                                        std::optional<std::span<const std::uint8_t>> png);

/// Writes the bundle "<name>.app" in `dir` (Info.plist, a launcher script, the icon); the
/// bundle's path, or the file system's error.
Result<std::filesystem::path> create_macos_remote_wrapper(const std::filesystem::path& dir, std::string_view name,
                                                          std::string_view bundle_id, std::string_view launch_link,
                                                          std::optional<std::span<const std::uint8_t>> png);

/// Writes "<name>.url" in `dir` (an ICO beside it in ".tavo-icons" when given); its path,
/// or the file system's error.
Result<std::filesystem::path> create_windows_remote_shortcut(const std::filesystem::path& dir,
                                                             std::string_view name, std::string_view slug,
                                                             std::string_view launch_link,
                                                             std::optional<std::span<const std::uint8_t>> png);

inline constexpr std::string_view kMobileShortcutRefusal =
    "desktop file shortcuts are unavailable on mobile OS; use iOS WebClip or Android launcher pinning";

}  // namespace tavo::app::desktop

namespace tavo::json {

template <>
inline constexpr auto record_fields<app::desktop::RemoteShortcutRequest> = FieldTable{
    required("app_name", &app::desktop::RemoteShortcutRequest::app_name),
    optional("host_label", &app::desktop::RemoteShortcutRequest::host_label),
    required("launch_uri", &app::desktop::RemoteShortcutRequest::launch_uri),
    optional("icon_data_url", &app::desktop::RemoteShortcutRequest::icon_data_url),
    required("destination", &app::desktop::RemoteShortcutRequest::destination),
};
template <>
inline constexpr std::string_view record_name<app::desktop::RemoteShortcutRequest> = "RemoteShortcutRequest";

template <>
inline constexpr auto record_fields<app::desktop::CreatedShortcutArtifact> = FieldTable{
    required("platform", &app::desktop::CreatedShortcutArtifact::platform),
    required("path", &app::desktop::CreatedShortcutArtifact::path),
    required("launch_url", &app::desktop::CreatedShortcutArtifact::launch_url),
    required("app_user_model_id", &app::desktop::CreatedShortcutArtifact::app_user_model_id),
};
template <>
inline constexpr std::string_view record_name<app::desktop::CreatedShortcutArtifact> = "CreatedShortcutArtifact";

}  // namespace tavo::json
