#pragma once
// Terminals on the host, from the controller: open, attach, list and close them (requests
// with answers), type into them, resize and signal them (binary packets on the queue the
// writer serves first), and take the output and exits the session's reader has buffered
// for them. Output is acknowledged to the host only when it is taken, with a window of
// 256 KiB, so a terminal nobody reads stops at the host's side.
//
// Request errors: those of `call_rpc` unchanged; "unexpected open_terminal reply: {}"
// (attach_terminal, list_terminals, detach_terminal, rename_terminal, close_terminal,
// check_terminal_environment, verify_terminal_access, open_local_terminal_co_view) with
// the text form of any other event. Packet errors: "disconnected" (nothing is queued then).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "proto/messages/terminal_tunnel_events.hpp"
#include "proto/records/targets.hpp"
#include "proto/wire/terminal.hpp"
#include "remote/client/trp_remote_client.hpp"

namespace tavo::remote::client {

/// A terminal the session is now attached to; `term_num` addresses its packets in this
/// session. `snapshot`: the host's picture of the terminal (empty when it was not valid
/// base64); `hydrate_mode` says how it rebuilds the screen.
struct TerminalAttachment {
  proto::records::RemoteTerminalSummary summary;
  std::string hydrate_mode;
  std::uint16_t term_num = 0;
  std::vector<std::uint8_t> snapshot;
};

/// What one drain took: the output bytes in order, the offset just past them, and the
/// terminal's exit when the host reported it since the last drain.
struct TerminalDrain {
  bool has_output = false;
  std::uint64_t end_offset = 0;
  std::vector<std::uint8_t> bytes;
  std::optional<TerminalExit> exit;
};

/// A terminal view's size held to what a terminal can sensibly show, whatever the page's
/// viewport measured: columns 20..400, rows 6..200.
struct TerminalSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
TerminalSize held_terminal_size(std::uint64_t cols, std::uint64_t rows);

inline constexpr std::uint32_t kTerminalAckWindow = 262'144;
inline constexpr std::size_t kTerminalInputPiece = 32'768;

/// Opens a new terminal (15 s); its entry joins the session's terminal cache.
asio::awaitable<Result<TerminalAttachment>> open_terminal(TrpRemoteClient& client, std::string target_id,
                                                          std::optional<std::string> custom_title,
                                                          std::optional<std::string> shell,
                                                          std::optional<std::string> cwd, std::uint16_t cols,
                                                          std::uint16_t rows, bool persistent, bool mcp_origin);
/// Attaches to a running terminal (15 s); `known_offset`: output the controller already holds;
/// `mcp_origin`: on an agent's behalf, so the host applies its agent switches.
asio::awaitable<Result<TerminalAttachment>> attach_terminal(TrpRemoteClient& client, std::string target_id,
                                                            std::string term_id, std::uint16_t cols,
                                                            std::uint16_t rows,
                                                            std::optional<std::uint64_t> known_offset,
                                                            bool mcp_origin = false);
/// The host's terminals (10 s); they replace the session's terminal cache.
asio::awaitable<Result<std::vector<proto::records::RemoteTerminalSummary>>> list_terminals(
    TrpRemoteClient& client, std::string target_id);
/// Closes a terminal (10 s); returns, and caches, the host's list after closing.
asio::awaitable<Result<std::vector<proto::records::RemoteTerminalSummary>>> close_terminal(
    TrpRemoteClient& client, std::string target_id, std::string term_id, bool force_kill);

/// Leaves a terminal running for others (10 s); returns the host's list, cached, or, when
/// the host only acknowledges, the session's cached list as it stands.
asio::awaitable<Result<std::vector<proto::records::RemoteTerminalSummary>>> detach_terminal(
    TrpRemoteClient& client, std::string target_id, std::string term_id);
/// Sets a terminal's title, or clears it when absent (10 s); returns, and caches, the
/// host's list after renaming.
asio::awaitable<Result<std::vector<proto::records::RemoteTerminalSummary>>> rename_terminal(
    TrpRemoteClient& client, std::string target_id, std::string term_id, std::optional<std::string> custom_title);

/// The host's report on a target's terminals: readiness, multiplexer, shells, login and
/// lock state (10 s).
asio::awaitable<Result<proto::messages::evt::TerminalEnvironment>> check_terminal_environment(
    TrpRemoteClient& client, std::string target_id);
/// Hands the host a credential the user typed, unchanged (12 s). A refused credential is
/// an answer (`verified` false), not an error.
asio::awaitable<Result<proto::messages::evt::TerminalAccessResult>> verify_terminal_access(
    TrpRemoteClient& client, std::string target_id, std::string credential, bool unlock_desktop);
/// Asks the host to show a terminal on its own screen as well (12 s); the host's detail text.
asio::awaitable<Result<std::string>> open_local_terminal_co_view(TrpRemoteClient& client, std::string target_id,
                                                                 std::string term_id);

/// Keystrokes or pasted bytes, in pieces of at most 32 KiB; empty data sends nothing.
Result<void> send_terminal_input(TrpRemoteClient& client, std::uint16_t term_num,
                                 std::span<const std::uint8_t> data);
/// The two pixel sizes are passed through for the host (0 when unknown).
Result<void> send_terminal_resize(TrpRemoteClient& client, std::uint16_t term_num, std::uint16_t cols,
                                  std::uint16_t rows, std::uint16_t pixel_width, std::uint16_t pixel_height);
Result<void> send_terminal_signal(TrpRemoteClient& client, std::uint16_t term_num,
                                  proto::wire::TermSignalCode signal);
Result<void> send_terminal_ack(TrpRemoteClient& client, std::uint16_t term_num, std::uint64_t offset,
                               std::uint32_t window);

/// Takes everything buffered for the terminal and, when that was anything, acknowledges
/// it (offset just past it, 256 KiB window; a failed send is ignored). An exit is handed
/// out by exactly one drain.
TerminalDrain drain_terminal_output(TrpRemoteClient& client, std::uint16_t term_num);

/// The result of the front-end's "open a terminal" command: the attachment with its
/// snapshot as standard base64 text.
struct OpenedTerminal {
  proto::records::RemoteTerminalSummary summary;
  std::string hydrate_mode;
  std::uint16_t term_num = 0;
  std::string snapshot_base64;
};

/// The body of the front-end's "open a terminal" command (the caller has looked the
/// session up): columns held to 20..400 and rows to 6..200, persistent unless the caller
/// says otherwise, never on the automation agent's behalf.
asio::awaitable<Result<OpenedTerminal>> open_remote_terminal_inner(
    TrpRemoteClient& client, std::string target_id, std::optional<std::string> custom_title,
    std::optional<std::string> shell, std::uint16_t cols, std::uint16_t rows, std::optional<std::string> cwd,
    std::optional<bool> persistent);

}  // namespace tavo::remote::client
