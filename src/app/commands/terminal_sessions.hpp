#pragma once
// The commands that manage a connected host's terminal sessions on one of its targets:
// list, open, attach, detach, rename and close them, and ask the host about the target's
// terminal environment, verify the user's credential for terminal access and show a
// session on the host's own screen. Each sends one request over the host's session and
// passes the host's answers and refusals on unchanged; the terminal's bytes themselves
// travel in the session's terminal packets (terminal_commands.hpp).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "app/commands/async_body.hpp"
#include "json/fields.hpp"
#include "proto/messages/terminal_tunnel_events.hpp"
#include "proto/records/targets.hpp"

namespace tavo::app::commands {

/// A terminal the page is now attached to: its packets are addressed by `term_num`, and
/// `payload_base64` ("" for none) is a screen to draw into a cleared view ("vt_snapshot")
/// or output to append after the offset the attach named ("delta").
struct RemoteTerminalAttachedView {
  proto::records::RemoteTerminalSummary summary;
  std::uint16_t term_num = 0;
  std::string hydrate_mode;
  std::string payload_base64;
};

/// The host's report on a target's terminal environment, as the host gave it; the
/// version and hint are null when the host has none.
struct RemoteTerminalEnvView {
  std::string target_id;
  bool ready = false;
  std::string mux_backend;
  std::optional<std::string> mux_version;
  std::vector<std::string> available_shells;
  std::string default_shell;
  bool user_logged_in = false;
  bool screen_locked = false;
  bool access_verified = false;
  bool supports_local_co_view = false;
  std::string os_platform;
  std::optional<std::string> hint;
};

/// The host's verdict on a credential, written as the host sent it.
using RemoteTerminalAccessView = proto::messages::evt::TerminalAccessResult;

/// list_remote_terminals, open_remote_terminal, attach_remote_terminal,
/// detach_remote_terminal, rename_remote_terminal, close_remote_terminal,
/// check_remote_terminal_environment, verify_remote_terminal_access and
/// open_remote_local_terminal_co_view.
std::span<const AsyncBodyEntry> terminal_session_async_bodies();

}  // namespace tavo::app::commands

namespace tavo::json {

template <>
inline constexpr auto record_fields<app::commands::RemoteTerminalAttachedView> = FieldTable{
    required("summary", &app::commands::RemoteTerminalAttachedView::summary),
    required("term_num", &app::commands::RemoteTerminalAttachedView::term_num),
    required("hydrate_mode", &app::commands::RemoteTerminalAttachedView::hydrate_mode),
    required("payload_base64", &app::commands::RemoteTerminalAttachedView::payload_base64),
};
template <>
inline constexpr std::string_view record_name<app::commands::RemoteTerminalAttachedView> =
    "RemoteTerminalAttachedView";

template <>
inline constexpr auto record_fields<app::commands::RemoteTerminalEnvView> = FieldTable{
    required("target_id", &app::commands::RemoteTerminalEnvView::target_id),
    required("ready", &app::commands::RemoteTerminalEnvView::ready),
    required("mux_backend", &app::commands::RemoteTerminalEnvView::mux_backend),
    optional("mux_version", &app::commands::RemoteTerminalEnvView::mux_version).written_as_null_when_absent(),
    required("available_shells", &app::commands::RemoteTerminalEnvView::available_shells),
    required("default_shell", &app::commands::RemoteTerminalEnvView::default_shell),
    required("user_logged_in", &app::commands::RemoteTerminalEnvView::user_logged_in),
    required("screen_locked", &app::commands::RemoteTerminalEnvView::screen_locked),
    required("access_verified", &app::commands::RemoteTerminalEnvView::access_verified),
    required("supports_local_co_view", &app::commands::RemoteTerminalEnvView::supports_local_co_view),
    required("os_platform", &app::commands::RemoteTerminalEnvView::os_platform),
    optional("hint", &app::commands::RemoteTerminalEnvView::hint).written_as_null_when_absent(),
};
template <>
inline constexpr std::string_view record_name<app::commands::RemoteTerminalEnvView> = "RemoteTerminalEnvView";

}  // namespace tavo::json
