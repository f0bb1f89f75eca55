#pragma once
// The desktop application's settings ("settings.json" at the workspace root): defaults for
// new VMs, display, window and audio behaviour, the remote-control host and MCP gateway
// switches, compatibility switches, language and theme. This keeps, defaults and migrates
// the values; nothing here acts on them. A damaged file is moved aside to a backup and
// reported in the load's error; the caller decides whether to tell the user or log it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "core/storage.hpp"
#include "json/fields.hpp"

namespace tavo::core {

std::string default_display_backend();
std::string default_active_keymap_package();
std::string default_close_action();
std::string default_viewport_cursor();
/// "zh-CN" for a Chinese locale, "en-US" for an English one, else the detected tag.
std::string default_language();
std::string default_theme();
std::string default_gpu_acceleration_mode();

/// The first of LC_ALL, LC_MESSAGES and LANG that is set, not blank, "C" or "POSIX": cut at
/// "." and "@", "_" turned into "-" ("en_GB.UTF-8" gives "en-GB"); "en-US" when none is.
std::string detect_os_locale_tag();

struct AppSettings {
  std::uint32_t schema_version = 2;
  std::string display_backend = default_display_backend();
  std::optional<std::string> shared_dir;
  std::uint8_t default_cores = 4;
  std::uint32_t default_memory_mb = 4096;
  std::pair<std::uint32_t, std::uint32_t> default_resolution{1920, 1080};
  std::uint32_t default_refresh_rate = 144;
  std::string active_keymap_package = default_active_keymap_package();
  bool tos_acknowledged = false;
  bool mirror_guest_notifications = false;
  bool show_fps_overlay = false;
  bool auto_rotate_window = true;
  bool background_throttle_enabled = true;
  std::uint32_t background_frame_cap = 15;
  bool mute_on_minimize = false;
  bool prefer_default_adb_port = true;
  bool boss_key_enabled = true;
  bool prevent_app_nap = true;
  bool confirm_on_exit = false;
  std::string close_action = default_close_action();
  bool display_sharpening = true;
  std::string viewport_cursor = default_viewport_cursor();
  bool mcp_enabled = true;
  std::uint16_t mcp_port = 17580;
  bool default_root_enabled = false;
  bool auto_install_open_stores = true;
  bool deep_optimize_guest = true;
  std::string language = default_language();
  std::string theme = default_theme();
  std::string gpu_acceleration_mode = default_gpu_acceleration_mode();
  bool hardware_video_decode = true;
  bool remote_enabled = true;
  std::uint16_t remote_port = 17582;
  bool remote_dynamic_code_enabled = true;
  std::string remote_security_pin;
  std::string remote_device_name;
  bool adb_compat_enabled = true;
  bool adb_root_default = false;
  bool owner_autostart_gui = true;
  std::optional<std::string> compat_bin_dir;
  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

/// Why "settings.json" did not load: unreadable (Read), or damaged (Corrupt, with the
/// backup it was moved or copied to, if any).
struct SettingsLoadError {
  enum class Kind : std::uint8_t { read, corrupt };
  Kind kind = Kind::read;
  std::string error;
  std::optional<std::filesystem::path> backup;

  /// "failed to read settings.json: ...", "corrupt settings.json: ..." or "corrupt
  /// settings.json (backed up to <path>): ...".
  std::string text() const;
  friend bool operator==(const SettingsLoadError&, const SettingsLoadError&) = default;
};

struct LoadedSettings {
  AppSettings settings;
  bool migrated = false;  // the text predates this layout and should be saved again
};

/// Reads a settings text: missing keys take their defaults (read when the text is read),
/// unknown keys are dropped, a repeated key's last value counts, the schema is raised to 2.
/// Corrupt (without a backup) when it is not one JSON object of the right types.
std::expected<LoadedSettings, SettingsLoadError> migrate_settings_with_status(std::string_view text);
std::expected<AppSettings, SettingsLoadError> migrate_settings(std::string_view text);

/// The file's settings; the defaults (not migrated) when there is none. A damaged file is
/// moved to "settings.json.bak.<ms>" (".<32 hex>" added when that exists; copied when the
/// move fails) and the error names the backup. A root that is not private is Read.
std::expected<LoadedSettings, SettingsLoadError> load_settings_checked(const WorkspaceStore& store);
/// The same, every failure giving the defaults.
AppSettings load_settings(const WorkspaceStore& store);
/// Replaces the file atomically with the settings' pretty JSON.
CoreResult<void> save_settings(const WorkspaceStore& store, const AppSettings& settings);

}  // namespace tavo::core

namespace tavo::json {

template <>
inline constexpr auto record_fields<core::AppSettings> = FieldTable{
    defaulted("schema_version", &core::AppSettings::schema_version, 2u),
    defaulted("display_backend", &core::AppSettings::display_backend, "embedded"),
    defaulted("shared_dir", &core::AppSettings::shared_dir).written_as_null_when_absent(),
    defaulted("default_cores", &core::AppSettings::default_cores, std::uint8_t{4}),
    defaulted("default_memory_mb", &core::AppSettings::default_memory_mb, 4096u),
    defaulted("default_resolution", &core::AppSettings::default_resolution,
              std::pair<std::uint32_t, std::uint32_t>{1920, 1080}),
    defaulted("default_refresh_rate", &core::AppSettings::default_refresh_rate, 144u),
    defaulted("active_keymap_package", &core::AppSettings::active_keymap_package, "com.tavo.keymaps"),
    defaulted("tos_acknowledged", &core::AppSettings::tos_acknowledged, false),
    defaulted("mirror_guest_notifications", &core::AppSettings::mirror_guest_notifications, false),
    defaulted("show_fps_overlay", &core::AppSettings::show_fps_overlay, false),
    defaulted("auto_rotate_window", &core::AppSettings::auto_rotate_window, true),
    defaulted("background_throttle_enabled", &core::AppSettings::background_throttle_enabled, true),
    defaulted("background_frame_cap", &core::AppSettings::background_frame_cap, 15u),
    defaulted("mute_on_minimize", &core::AppSettings::mute_on_minimize, false),
    defaulted("prefer_default_adb_port", &core::AppSettings::prefer_default_adb_port, true),
    defaulted("boss_key_enabled", &core::AppSettings::boss_key_enabled, true),
    defaulted("prevent_app_nap", &core::AppSettings::prevent_app_nap, true),
    defaulted("confirm_on_exit", &core::AppSettings::confirm_on_exit, false),
    defaulted("close_action", &core::AppSettings::close_action, "ask"),
    defaulted("display_sharpening", &core::AppSettings::display_sharpening, true),
    defaulted("viewport_cursor", &core::AppSettings::viewport_cursor, "default"),
    defaulted("mcp_enabled", &core::AppSettings::mcp_enabled, true),
    defaulted("mcp_port", &core::AppSettings::mcp_port, std::uint16_t{17580}),
    defaulted("default_root_enabled", &core::AppSettings::default_root_enabled, false),
    defaulted("auto_install_open_stores", &core::AppSettings::auto_install_open_stores, true),
    defaulted("deep_optimize_guest", &core::AppSettings::deep_optimize_guest, true),
    defaulted("language", &core::AppSettings::language),  // missing: detected when read
    defaulted("theme", &core::AppSettings::theme, "dark"),
    defaulted("gpu_acceleration_mode", &core::AppSettings::gpu_acceleration_mode, "hardware"),
    defaulted("hardware_video_decode", &core::AppSettings::hardware_video_decode, true),
    defaulted("remote_enabled", &core::AppSettings::remote_enabled, true),
    defaulted("remote_port", &core::AppSettings::remote_port, std::uint16_t{17582}),
    defaulted("remote_dynamic_code_enabled", &core::AppSettings::remote_dynamic_code_enabled, true),
    defaulted("remote_security_pin", &core::AppSettings::remote_security_pin),
    defaulted("remote_device_name", &core::AppSettings::remote_device_name),
    defaulted("adb_compat_enabled", &core::AppSettings::adb_compat_enabled, true),
    defaulted("adb_root_default", &core::AppSettings::adb_root_default, false),
    defaulted("owner_autostart_gui", &core::AppSettings::owner_autostart_gui, true),
    defaulted("compat_bin_dir", &core::AppSettings::compat_bin_dir).written_as_null_when_absent(),
};
template <>
inline constexpr std::string_view record_name<core::AppSettings> = "AppSettings";
TAVO_DECLARE_RECORD_READER(core::AppSettings);

}  // namespace tavo::json
