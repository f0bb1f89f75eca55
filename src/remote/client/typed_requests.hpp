#pragma once
// The typed operations of a connected session: each sends one request through the
// session's request call, checks that the answer is the expected event and hands back its
// content (without the fields that only echo the request). Errors: those of `call_rpc`,
// unchanged; for any other event, the operation's fixed text followed by the event's
// one-line text form ("unexpected GetClipboard reply: ActionOk { ... }").
//
// The caller keeps the session alive for the call, as for `call_rpc`.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "proto/records/entries.hpp"
#include "proto/messages/terminal_tunnel_params.hpp"
#include "proto/records/targets.hpp"
#include "remote/client/trp_remote_client.hpp"

namespace tavo::remote::client {

/// A target's UI element tree.
struct UiTree {
  std::string root_window;
  std::vector<proto::records::UiNodeSummary> nodes;
  std::uint32_t monitor_width = 0;
  std::uint32_t monitor_height = 0;
  bool truncated = false;
};

/// The display modes of a target: the resolutions in force and at start, and the choices.
struct DisplayModeList {
  proto::records::PixelSize current{};
  proto::records::PixelSize original{};
  std::vector<proto::records::DisplayResolutionOption> modes;
};

/// How a one-shot command ended.
struct CommandOutcome {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;
  std::uint64_t duration_ms = 0;
  bool timed_out = false;
  bool truncated = false;
};

/// A PNG capture of a target; `png_base64` is the host's text, not decoded here.
struct PngSnapshot {
  std::optional<std::uint64_t> dhash64;
  std::string png_base64;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t source_width = 0;   // the captured screen; the image's width when the host gives 0
  std::uint32_t source_height = 0;  // likewise with the height
  std::uint32_t frame_seq = 0;
};

// `mcp_origin`: the request is an agent's, which the host allows only as far as its MCP
// grants go (reading the clipboard as a capture, writing it and key combinations as GUI
// input).

/// The clipboard text of a target (5 s).
asio::awaitable<Result<std::string>> get_clipboard(TrpRemoteClient& client, std::string target_id,
                                                   bool mcp_origin = false);
/// 5 s.
asio::awaitable<Result<void>> set_clipboard(TrpRemoteClient& client, std::string target_id,
                                            std::string text, bool mcp_origin = false);
/// Presses a named key combination; returns the host's detail text (5 s).
asio::awaitable<Result<std::string>> send_key_combo(TrpRemoteClient& client, std::string target_id,
                                                    std::string combo, bool mcp_origin = false);
/// 8 s.
asio::awaitable<Result<UiTree>> inspect_ui_tree(TrpRemoteClient& client, std::string target_id,
                                                std::uint8_t max_depth, std::uint16_t max_nodes,
                                                bool clickable_only, bool mcp_origin);
/// Asks for the target list again; the session's cached list is replaced by the answer
/// before this returns (10 s).
asio::awaitable<Result<std::vector<proto::records::RemoteTargetSummary>>> refresh_targets(
    TrpRemoteClient& client);
/// The installed apps of a target, in the host's order (30 s); any other event fails with
/// "unexpected response: " and its text form.
asio::awaitable<Result<std::vector<proto::records::RemoteAppEntry>>> list_apps(TrpRemoteClient& client,
                                                                               std::string target_id);
/// Starts an app on a target (75 s). Every answer but an error counts as started: hosts
/// answer with a plain acknowledgement or with launch progress.
asio::awaitable<Result<void>> launch_app(TrpRemoteClient& client, std::string target_id, std::string package_name,
                                         bool auto_start, std::optional<std::string> orientation);
/// Asks the host to make an app ready on a target (90 s: a virtual phone may have to boot
/// first); every answer but an error counts as ready. An absent orientation is left out.
asio::awaitable<Result<void>> ensure_app_ready(TrpRemoteClient& client, std::string target_id,
                                               std::string package_name, std::optional<std::string> orientation);
/// Runs a command once on the host; its `req_tag` is replaced by a fresh one. Empty
/// `args` and `env` are left out of the request, as are the absent optionals. Waits
/// `exec_command_timeout_secs(command.timeout_ms)`.
asio::awaitable<Result<CommandOutcome>> exec_command_ext(TrpRemoteClient& client,
                                                         proto::messages::req::ExecCommand command);
/// The wait of `exec_command_ext`: the command's own limit in whole seconds, held to
/// 2..302, plus 8 s; 38 s when it has none.
std::uint64_t exec_command_timeout_secs(std::optional<std::uint64_t> timeout_ms);
/// 6 s.
asio::awaitable<Result<DisplayModeList>> list_display_modes(TrpRemoteClient& client, std::string target_id);
/// The session's `system_telemetry` limit (10 s by default).
asio::awaitable<Result<proto::records::RemoteSystemTelemetry>> get_system_telemetry(
    TrpRemoteClient& client, std::string target_id);
/// Signs the host out of its account (8 s).
asio::awaitable<Result<void>> sign_out_host_account(TrpRemoteClient& client);
/// A PNG capture at most `max_width` wide, of `crop` when given (8 s). The capture counts
/// as a frame arrival in the session's frame store.
asio::awaitable<Result<PngSnapshot>> capture_snapshot_png_ex(TrpRemoteClient& client, std::string target_id,
                                                             std::uint32_t max_width,
                                                             std::optional<proto::records::CropRect> crop,
                                                             bool mcp_origin);

/// The clipboard text the host pushed by itself, with its stamp, when the stamp is newer
/// than `since` and the text is not empty. Sends nothing.
std::optional<std::pair<std::uint64_t, std::string>> pushed_clipboard_since(const TrpRemoteClient& client,
                                                                            std::uint64_t since);

/// The body of the front-end command that releases what the controller may hold on a host
/// (the caller has looked the session up): held buttons, modifiers and touches, the
/// release-all input packet, then the "release_all_modifiers" key combination (5 s). Sends
/// nothing when the session is no longer connected; every outcome of the steps is ignored.
asio::awaitable<void> release_remote_modifiers(TrpRemoteClient& client, std::string target_id);

}  // namespace tavo::remote::client
