/*
 * Plain value records, each paired with a constexpr table that ties JSON keys to member pointers
 * and with a text name for the record. AgentHostStatusView is the outermost: it embeds the other
 * four records as vectors or as an optional, so one status carries everything nested in it. The
 * structs hold no logic and no locks; they are filled elsewhere and are only data once built. A
 * struct and its table are not tied together by the compiler: a member added to the struct but not
 * to the table still compiles, yet has no key in the JSON. The table specialisations have to stand
 * before anything that uses them for their type, which is why they follow the structs in the same
 * header.
 */
#pragma once
// The records the front-end reads about this device as a host: the status view, one
// connected controller, and the approval request waiting for the user.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/fields.hpp"

namespace tavo::app {

/// What every host operation answers while hosting is paused.
inline constexpr std::string_view kHostPausedCode = "agent_shield_paused";

// HostSessions keeps a vector of these behind its own lock and hands out a vector by value, so a
// reader works on a copy that later activity does not alter. The activity and disconnect callbacks
// name a controller by session id alone, which makes session_id the handle for an entry;
// client_name is only what is shown and two entries may share it.
struct ActiveControllerSessionView {
  std::string session_id;
  std::string client_name;
  std::string client_platform;
  std::string peer_addr;
  bool is_relay = false;
  std::uint64_t connected_at_ms = 0;
  std::string last_activity_kind;
  std::optional<std::string> last_activity_detail;
  std::uint64_t last_activity_at_ms = 0;

  // Compares every member in declaration order, including last_activity_at_ms: two views of one
  // session that differ only in that time, say 1000 and 2000, are unequal. A member added later
  // joins the comparison by itself.
  friend bool operator==(const ActiveControllerSessionView&, const ActiveControllerSessionView&) = default;
};

// The status holds this as an optional, so it can show at most one waiting request, and "nothing
// waiting" is the missing value, not a record with an empty request_id. expires_at_ms is a point
// in time, not a remaining duration, so a countdown has to subtract the current time on the same
// clock.
struct PendingControlApprovalView {
  std::string request_id;
  std::string client_name;
  std::string client_platform;
  std::string peer_addr;
  bool is_self_hosted = false;
  std::uint64_t expires_at_ms = 0;

  friend bool operator==(const PendingControlApprovalView&, const PendingControlApprovalView&) = default;
};

/// A settings file of the data directory that did not read in this run: it was kept aside
/// and its settings started over from their defaults.
struct SettingsResetView {
  std::string file;     // its name ("host_security.json")
  std::string kept_as;  // the path of the damaged file now
  std::string reason;   // why it did not read

  friend bool operator==(const SettingsResetView&, const SettingsResetView&) = default;
};

/// A controller revoked in this run whose revocation its file has not taken: it is tried
/// again on every housekeeping tick and at the stop, and until it is saved a restart would
/// trust the controller again.
struct UnsavedRevocationView {
  std::string controller_id;
  std::string controller_name;  // as the controller gave it (a text from the network)
  std::string file;             // the path of the file that was not saved
  std::string cause;            // why it was not saved

  friend bool operator==(const UnsavedRevocationView&, const UnsavedRevocationView&) = default;
};

// A freshly made view describes a host that is unsupported, not listening and granted nothing, so
// a field that its builder skips reads as off or empty. Unlike the smaller records it declares no
// operator==, so two whole statuses cannot be compared with it.
struct AgentHostStatusView {
  bool supported = false;
  std::string host_id;
  std::string host_name;
  bool listening = false;
  // Separate from listening: an emergency stop pauses the host and stops the listener, while
  // stopping the listener alone leaves the pause flag as it was. "Not listening" therefore does
  // not imply "paused".
  bool shield_paused = false;
  // The backend sets its port to 0 whenever the listener is stopped or none could be bound, so 0
  // means there is no port to show, not a port to connect to.
  std::uint16_t trp_port = 0;
  bool hosting_remembered = false;
  bool remember_hosting_state = false;
  bool launch_at_login = false;
  bool close_to_tray = false;
  bool silent_autostart = false;
  std::vector<ActiveControllerSessionView> active_controllers;
  bool requires_pin = false;
  bool has_static_pin = false;
  bool has_custom_password = false;
  bool dynamic_token_enabled = false;
  // The token's own text travels in the view, whereas the PIN and the custom password appear only
  // as flags. Anything that logs or stores a whole status therefore carries the token with it.
  std::optional<std::string> dynamic_token;
  // A plain number that cannot say "no expiry known" apart from its 0 default; look at
  // dynamic_token first to learn whether there is a token this time belongs to.
  std::uint64_t dynamic_token_expires_at_ms = 0;
  bool manual_approval_enabled = false;
  bool require_verify_for_same_account = false;
  bool self_hosted_security_enforced = false;
  std::optional<PendingControlApprovalView> pending_approval;
  bool restricted_settings_likely = false;
  bool harmony_os_compat = false;
  std::optional<std::string> harmony_os_version;  // none on this platform
  bool screen_capture_granted = false;
  bool input_control_granted = false;
  std::optional<std::string> bound_account_user_id;
  bool blackout_enabled = false;
  // HostSessions starts this counter at 0 in memory, so it covers the current run. Its end_all is
  // reached from a plain disconnect of all controllers as well as from an emergency stop, so do
  // not read it as emergencies alone.
  std::uint64_t emergency_revoked_count = 0;
  // Absent is different from an empty text: absent means that no reason is held.
  std::optional<std::string> last_disconnect_reason;
  std::uint64_t input_events_received = 0;
  std::vector<std::string> launched_packages;
  bool allow_remote_terminal = false;
  bool mcp_allowed = false;
  bool mcp_allow_terminal_exec = false;
  bool mcp_allow_file_read = false;
  bool mcp_allow_file_write = false;
  bool mcp_allow_screen_capture = false;
  bool mcp_allow_gui_input = false;
  std::uint32_t active_pty_sessions = 0;
  std::optional<std::string> host_identity_pubkey_hex;
  std::uint64_t trusted_controller_count = 0;
  /// This host can run terminals and commands at all (a desktop platform): without it the
  /// terminal switches are kept but never honoured, and the page says so.
  bool remote_terminal_supported = false;
  std::vector<SettingsResetView> settings_reset;
  // Empty is the ordinary case here and for settings_reset; an entry stands for something the user
  // may need to act on, so neither list should be dropped when a status is copied field by field.
  std::vector<UnsavedRevocationView> unsaved_revocations;
};

/// The name a controller is shown under: trimmed, "TaVo Controller" when blank.
std::string shown_controller_name(std::string_view name);

}  // namespace tavo::app

namespace tavo::json {

// The keys are the contract with the front-end: renaming a C++ member only needs a new member
// pointer, while changing a quoted key changes the JSON. The detail is the one member that may be
// absent, and it is then written as null, which keeps the key present in the object.
template <>
inline constexpr auto record_fields<app::ActiveControllerSessionView> = FieldTable{
    required("session_id", &app::ActiveControllerSessionView::session_id),
    required("client_name", &app::ActiveControllerSessionView::client_name),
    required("client_platform", &app::ActiveControllerSessionView::client_platform),
    required("peer_addr", &app::ActiveControllerSessionView::peer_addr),
    required("is_relay", &app::ActiveControllerSessionView::is_relay),
    required("connected_at_ms", &app::ActiveControllerSessionView::connected_at_ms),
    required("last_activity_kind", &app::ActiveControllerSessionView::last_activity_kind),
    optional("last_activity_detail", &app::ActiveControllerSessionView::last_activity_detail)
        .written_as_null_when_absent(),
    required("last_activity_at_ms", &app::ActiveControllerSessionView::last_activity_at_ms),
};
// Written by hand, so renaming the struct does not update it. As an inline variable it can sit in
// a header included by many sources and still be one definition.
template <>
inline constexpr std::string_view record_name<app::ActiveControllerSessionView> = "ActiveControllerSessionView";

// Every field is required because absence is expressed one level up, by the optional
// pending_approval: a request is there whole or not at all.
template <>
inline constexpr auto record_fields<app::PendingControlApprovalView> = FieldTable{
    required("request_id", &app::PendingControlApprovalView::request_id),
    required("client_name", &app::PendingControlApprovalView::client_name),
    required("client_platform", &app::PendingControlApprovalView::client_platform),
    required("peer_addr", &app::PendingControlApprovalView::peer_addr),
    required("is_self_hosted", &app::PendingControlApprovalView::is_self_hosted),
    required("expires_at_ms", &app::PendingControlApprovalView::expires_at_ms),
};
template <>
inline constexpr std::string_view record_name<app::PendingControlApprovalView> = "PendingControlApprovalView";

template <>
inline constexpr auto record_fields<app::SettingsResetView> = FieldTable{
    required("file", &app::SettingsResetView::file),
    required("kept_as", &app::SettingsResetView::kept_as),
    required("reason", &app::SettingsResetView::reason),
};
template <>
inline constexpr std::string_view record_name<app::SettingsResetView> = "SettingsResetView";

// The key "file" carries a path here but a bare file name in SettingsResetView, so code that
// handles both records must not treat the two values alike.
template <>
inline constexpr auto record_fields<app::UnsavedRevocationView> = FieldTable{
    required("controller_id", &app::UnsavedRevocationView::controller_id),
    required("controller_name", &app::UnsavedRevocationView::controller_name),
    required("file", &app::UnsavedRevocationView::file),
    required("cause", &app::UnsavedRevocationView::cause),
};
template <>
inline constexpr std::string_view record_name<app::UnsavedRevocationView> = "UnsavedRevocationView";

// Lists the members in the order of the struct, which makes a forgotten one easy to spot when the
// two are laid side by side. All six std::optional members are written as null when absent, so a
// reader of the JSON finds their keys either way. Only remote_terminal_supported and
// unsaved_revocations are defaulted; the false given for the first matches its initialiser in the
// struct, and the two should change together.
template <>
inline constexpr auto record_fields<app::AgentHostStatusView> = FieldTable{
    required("supported", &app::AgentHostStatusView::supported),
    required("host_id", &app::AgentHostStatusView::host_id),
    required("host_name", &app::AgentHostStatusView::host_name),
    required("listening", &app::AgentHostStatusView::listening),
    required("shield_paused", &app::AgentHostStatusView::shield_paused),
    required("trp_port", &app::AgentHostStatusView::trp_port),
    required("hosting_remembered", &app::AgentHostStatusView::hosting_remembered),
    required("remember_hosting_state", &app::AgentHostStatusView::remember_hosting_state),
    required("launch_at_login", &app::AgentHostStatusView::launch_at_login),
    required("close_to_tray", &app::AgentHostStatusView::close_to_tray),
    required("silent_autostart", &app::AgentHostStatusView::silent_autostart),
    required("active_controllers", &app::AgentHostStatusView::active_controllers),
    required("requires_pin", &app::AgentHostStatusView::requires_pin),
    required("has_static_pin", &app::AgentHostStatusView::has_static_pin),
    required("has_custom_password", &app::AgentHostStatusView::has_custom_password),
    required("dynamic_token_enabled", &app::AgentHostStatusView::dynamic_token_enabled),
    optional("dynamic_token", &app::AgentHostStatusView::dynamic_token).written_as_null_when_absent(),
    required("dynamic_token_expires_at_ms", &app::AgentHostStatusView::dynamic_token_expires_at_ms),
    required("manual_approval_enabled", &app::AgentHostStatusView::manual_approval_enabled),
    required("require_verify_for_same_account", &app::AgentHostStatusView::require_verify_for_same_account),
    required("self_hosted_security_enforced", &app::AgentHostStatusView::self_hosted_security_enforced),
    optional("pending_approval", &app::AgentHostStatusView::pending_approval).written_as_null_when_absent(),
    required("restricted_settings_likely", &app::AgentHostStatusView::restricted_settings_likely),
    required("harmony_os_compat", &app::AgentHostStatusView::harmony_os_compat),
    optional("harmony_os_version", &app::AgentHostStatusView::harmony_os_version).written_as_null_when_absent(),
    required("screen_capture_granted", &app::AgentHostStatusView::screen_capture_granted),
    required("input_control_granted", &app::AgentHostStatusView::input_control_granted),
    optional("bound_account_user_id", &app::AgentHostStatusView::bound_account_user_id).written_as_null_when_absent(),
    required("blackout_enabled", &app::AgentHostStatusView::blackout_enabled),
    required("emergency_revoked_count", &app::AgentHostStatusView::emergency_revoked_count),
    optional("last_disconnect_reason", &app::AgentHostStatusView::last_disconnect_reason).written_as_null_when_absent(),
    required("input_events_received", &app::AgentHostStatusView::input_events_received),
    required("launched_packages", &app::AgentHostStatusView::launched_packages),
    required("allow_remote_terminal", &app::AgentHostStatusView::allow_remote_terminal),
    required("mcp_allowed", &app::AgentHostStatusView::mcp_allowed),
    required("mcp_allow_terminal_exec", &app::AgentHostStatusView::mcp_allow_terminal_exec),
    required("mcp_allow_file_read", &app::AgentHostStatusView::mcp_allow_file_read),
    required("mcp_allow_file_write", &app::AgentHostStatusView::mcp_allow_file_write),
    required("mcp_allow_screen_capture", &app::AgentHostStatusView::mcp_allow_screen_capture),
    required("mcp_allow_gui_input", &app::AgentHostStatusView::mcp_allow_gui_input),
    required("active_pty_sessions", &app::AgentHostStatusView::active_pty_sessions),
    optional("host_identity_pubkey_hex", &app::AgentHostStatusView::host_identity_pubkey_hex).written_as_null_when_absent(),
    required("trusted_controller_count", &app::AgentHostStatusView::trusted_controller_count),
    defaulted("remote_terminal_supported", &app::AgentHostStatusView::remote_terminal_supported, false),
    required("settings_reset", &app::AgentHostStatusView::settings_reset),
    defaulted("unsaved_revocations", &app::AgentHostStatusView::unsaved_revocations),
};
template <>
inline constexpr std::string_view record_name<app::AgentHostStatusView> = "AgentHostStatusView";

// Compiled once, in app/state/views.cpp.
TAVO_DECLARE_RECORD_READER(app::ActiveControllerSessionView);
TAVO_DECLARE_RECORD_READER(app::PendingControlApprovalView);
TAVO_DECLARE_RECORD_READER(app::SettingsResetView);
TAVO_DECLARE_RECORD_READER(app::UnsavedRevocationView);
// The five records each have a table, a name and a reader declared here; a new record that is to
// be read needs all three, with its specialisations above its reader line.
TAVO_DECLARE_RECORD_READER(app::AgentHostStatusView);

}  // namespace tavo::json
