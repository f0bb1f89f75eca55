#pragma once
// User-interface updates on this platform: the front-end always boots the built-in bundle
// (the boot descriptor is inactive), an application update only reports its failure as a
// progress event, and the start-up removes what self-updates of the desktop builds leave
// next to the executable.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/state/app_events.hpp"
#include "json/fields.hpp"

namespace tavo::app::commands {

/// Which user-interface bundle the front-end boots.
struct HotUiBootDescriptor {
  bool active = false;
  std::string version;
  std::string native_version;
  std::string base_url;   // empty when inactive
  std::string entry_js;   // relative to base_url; empty when inactive
  std::vector<std::string> css_files;

  friend bool operator==(const HotUiBootDescriptor&, const HotUiBootDescriptor&) = default;

  /// The built-in bundle: both versions the native build version, no paths.
  static HotUiBootDescriptor inactive();
};

/// JSON in declared key order ("active", "version", "nativeVersion", "baseUrl", "entryJs",
/// "cssFiles").
std::string write_hot_ui_boot_descriptor(const HotUiBootDescriptor& descriptor);

/// The descriptor the front-end gets on this platform: always the inactive one.
HotUiBootDescriptor get_hot_ui_boot_descriptor_inner();

/// Clears the active user-interface version, so the displayed version is the native one.
void init_hot_ui_on_startup();

inline constexpr std::string_view kAppUpdateProgressEvent = "app-update-progress";

/// The payload of "app-update-progress".
struct AppUpdateProgressEvent {
  std::string stage;  // "downloading", "verifying", "applying", "done" or "error"
  std::string version;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint8_t percent = 0;
  std::uint64_t speed_bps = 0;
  std::string detail;

  friend bool operator==(const AppUpdateProgressEvent&, const AppUpdateProgressEvent&) = default;
};

/// 100 for exactly "done", "applying" and "verifying"; else 0 without a total, else the
/// downloaded share in whole percent (saturating, at most 100).
std::uint8_t update_progress_percent(std::string_view stage, std::uint64_t downloaded_bytes,
                                     std::uint64_t total_bytes);

/// Raises "app-update-progress" with the percent filled in; nothing without `events`.
void emit_app_update_progress(AppEvents* events, std::string stage, std::string version,
                              std::uint64_t downloaded_bytes, std::uint64_t total_bytes,
                              std::uint64_t speed_bps, std::string detail);

/// Removes the known update leftovers of the running executable's folder; does nothing
/// when that folder cannot be found.
void cleanup_stale_old_executables();

/// Removes the update leftovers named by fixed rules in `exe_dir` and in the "hot_ui" and
/// "updates" folders of `data_dir`, and nothing else. A link is never followed: a leftover
/// that is a link is removed as the link. Every failure is ignored.
void sweep_stale_ota_artifacts_in_dirs(const std::optional<std::filesystem::path>& exe_dir,
                                       const std::optional<std::filesystem::path>& data_dir);

}  // namespace tavo::app::commands

namespace tavo::json {

template <>
inline constexpr auto record_fields<app::commands::HotUiBootDescriptor> = FieldTable{
    required("active", &app::commands::HotUiBootDescriptor::active),
    required("version", &app::commands::HotUiBootDescriptor::version),
    required("nativeVersion", &app::commands::HotUiBootDescriptor::native_version),
    required("baseUrl", &app::commands::HotUiBootDescriptor::base_url),
    required("entryJs", &app::commands::HotUiBootDescriptor::entry_js),
    required("cssFiles", &app::commands::HotUiBootDescriptor::css_files),
};
template <>
inline constexpr std::string_view record_name<app::commands::HotUiBootDescriptor> =
    "HotUiBootDescriptor";

template <>
inline constexpr auto record_fields<app::commands::AppUpdateProgressEvent> = FieldTable{
    required("stage", &app::commands::AppUpdateProgressEvent::stage),
    required("version", &app::commands::AppUpdateProgressEvent::version),
    required("downloaded_bytes", &app::commands::AppUpdateProgressEvent::downloaded_bytes),
    required("total_bytes", &app::commands::AppUpdateProgressEvent::total_bytes),
    required("percent", &app::commands::AppUpdateProgressEvent::percent),
    required("speed_bps", &app::commands::AppUpdateProgressEvent::speed_bps),
    required("detail", &app::commands::AppUpdateProgressEvent::detail),
};
template <>
inline constexpr std::string_view record_name<app::commands::AppUpdateProgressEvent> =
    "AppUpdateProgressEvent";

}  // namespace tavo::json
