#pragma once
// "host_security.json": the host-side security and hosting preferences of this device,
// one JSON object with every key always written (nulls included), two-space indented, in
// the order of the fields below. The PIN is stored only sealed ("enc:v1:"). A missing key
// takes its default; unknown keys are ignored (and dropped by the next write); a repeated
// key, a value of the wrong type (null included, except for the two texts) or any text
// after the object makes the whole file unreadable: it is kept aside and the defaults taken.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/fields.hpp"

namespace tavo::app {

inline constexpr const char* kHostSecurityFile = "host_security.json";

struct PersistedHostSecuritySettings {
  std::optional<std::string> custom_device_name;
  // Sealed; the PIN as it was set (a file of a version that kept PINs in NFC holds that
  // form). A proof passes for it as it is and for its NFC form.
  std::optional<std::string> security_pin;
  bool dynamic_token_enabled = true;
  bool manual_approval_enabled = true;
  bool require_verify_for_same_account = false;
  bool hosting_remembered = false;
  bool remember_hosting_state = true;
  bool close_to_tray = true;
  bool silent_autostart = true;
  bool allow_remote_terminal = true;
  std::string filesystem_scope = "sandbox_shared";
  bool mcp_allowed = false;
  bool mcp_allow_terminal_exec = true;
  bool mcp_allow_file_read = true;
  bool mcp_allow_file_write = false;
  bool mcp_allow_screen_capture = false;
  bool mcp_allow_gui_input = false;

  friend bool operator==(const PersistedHostSecuritySettings&, const PersistedHostSecuritySettings&) = default;
};

/// Reads the file's text by the reading rules (the scope is not normalised here).
Result<PersistedHostSecuritySettings> read_host_security_settings(std::string_view text);

/// The file's text by the writing rules.
std::string write_host_security_settings(const PersistedHostSecuritySettings& settings);

/// The settings of `file`: the defaults when it is missing; a file that cannot be read or
/// does not read by the reading rules is kept aside ("<file>.damaged-<epoch ms>", named in
/// the diagnostic log) and the defaults taken. The scope normalised.
PersistedHostSecuritySettings load_host_security_settings(const std::filesystem::path& file);

}  // namespace tavo::app

namespace tavo::json {

using HostSecurity = app::PersistedHostSecuritySettings;
template <>
inline constexpr auto record_fields<HostSecurity> = FieldTable{
    optional("custom_device_name", &HostSecurity::custom_device_name).written_as_null_when_absent(),
    optional("security_pin", &HostSecurity::security_pin).written_as_null_when_absent(),
    defaulted("dynamic_token_enabled", &HostSecurity::dynamic_token_enabled, true),
    defaulted("manual_approval_enabled", &HostSecurity::manual_approval_enabled, true),
    defaulted("require_verify_for_same_account", &HostSecurity::require_verify_for_same_account, false),
    defaulted("hosting_remembered", &HostSecurity::hosting_remembered, false),
    defaulted("remember_hosting_state", &HostSecurity::remember_hosting_state, true),
    defaulted("close_to_tray", &HostSecurity::close_to_tray, true),
    defaulted("silent_autostart", &HostSecurity::silent_autostart, true),
    defaulted("allow_remote_terminal", &HostSecurity::allow_remote_terminal, true),
    defaulted("filesystem_scope", &HostSecurity::filesystem_scope, std::string_view("sandbox_shared")),
    defaulted("mcp_allowed", &HostSecurity::mcp_allowed, false),
    defaulted("mcp_allow_terminal_exec", &HostSecurity::mcp_allow_terminal_exec, true),
    defaulted("mcp_allow_file_read", &HostSecurity::mcp_allow_file_read, true),
    defaulted("mcp_allow_file_write", &HostSecurity::mcp_allow_file_write, false),
    defaulted("mcp_allow_screen_capture", &HostSecurity::mcp_allow_screen_capture, false),
    defaulted("mcp_allow_gui_input", &HostSecurity::mcp_allow_gui_input, false),
};
template <>
inline constexpr std::string_view record_name<HostSecurity> = "PersistedHostSecuritySettings";

}  // namespace tavo::json
