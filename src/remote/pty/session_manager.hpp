#pragma once
// The host's table of persistent terminal sessions. Controllers open sessions, attach to
// them from one or more connections (each attachment under the connection's own terminal
// number), type, resize, signal, rename and close them; a connection that comes back is
// brought up to date with the output it missed ("delta") or a rendered screen
// ("vt_snapshot"). Every operation may be called from any thread; terminal calls run with
// no lock held. Error results are the exact texts callers pass on.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "proto/records/targets.hpp"
#include "remote/pty/mux.hpp"
#include "remote/pty/native_pty.hpp"
#include "remote/pty/pty_events.hpp"

namespace tavo::remote::pty {

class PtyRegistry;

/// What a controller asks for when it opens a terminal.
struct PtyOpenParams {
  std::optional<std::string> custom_title;
  std::optional<std::string> shell;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  std::uint16_t cols = 0;  // 0 (with rows 0): 80 x 24
  std::uint16_t rows = 0;
  bool persistent = false;
};

inline constexpr std::string_view kHydrateDelta = "delta";
inline constexpr std::string_view kHydrateSnapshot = "vt_snapshot";

/// The result of opening or attaching: what the viewer shows first.
struct HydratedTerminalSession {
  proto::records::RemoteTerminalSummary summary;
  std::string hydrate_mode;  // kHydrateDelta or kHydrateSnapshot
  std::vector<std::uint8_t> payload;
  std::uint16_t term_num = 0;
};

/// A session's output read as text by an in-process caller.
struct TerminalReadout {
  proto::records::RemoteTerminalSummary summary;
  std::string text;
  std::uint64_t next_offset = 0;
};

class PtySessionManager {
 public:
  /// A manager on the default multiplexer directory with this build's back end (no
  /// terminals).
  PtySessionManager();
  /// A manager on `mux_dir`, creating it private to the user, with `backend`.
  explicit PtySessionManager(std::filesystem::path mux_dir,
                             std::shared_ptr<PtyBackend> backend = mobile_pty_backend());
  static std::shared_ptr<PtySessionManager> with_mux_dir(std::filesystem::path mux_dir);
  /// Closes every session (with force) and waits for their output readers.
  ~PtySessionManager();
  PtySessionManager(const PtySessionManager&) = delete;
  PtySessionManager& operator=(const PtySessionManager&) = delete;

  const std::filesystem::path& mux_dir() const { return mux_dir_; }

  /// Whether programs in terminals may set the controllers' clipboard through OSC 52 (off
  /// until the host user turns it on).
  void set_clipboard_from_terminals(bool allowed);

  /// Sessions whose process has not ended.
  std::size_t active_count();
  std::vector<proto::records::RemoteTerminalSummary> list_terminals();

  Result<HydratedTerminalSession> open_terminal(std::string_view connection_id,
                                                std::uint16_t term_num, PtyOpenParams params,
                                                PtyEventSender sender);
  Result<HydratedTerminalSession> attach_terminal(std::string_view connection_id,
                                                  std::string_view term_id, std::uint16_t term_num,
                                                  std::uint16_t cols, std::uint16_t rows,
                                                  std::optional<std::uint64_t> known_offset,
                                                  PtyEventSender sender);
  Result<void> detach_terminal(std::string_view connection_id, std::string_view term_id);
  Result<std::vector<proto::records::RemoteTerminalSummary>> rename_terminal(
      std::string_view term_id, const std::optional<std::string>& title);
  Result<void> close_terminal(std::string_view term_id, bool force);
  void close_all_terminals(bool force);

  Result<TerminalReadout> read_by_term_id(std::string_view term_id, bool screen,
                                          std::optional<std::uint64_t> start_offset);
  Result<void> write_by_term_id(std::string_view term_id, std::span<const std::uint8_t> bytes);
  Result<void> signal_by_term_id(std::string_view term_id, std::uint8_t code);

  Result<void> write_by_term_num(std::string_view connection_id, std::uint16_t term_num,
                                 std::span<const std::uint8_t> bytes);
  Result<void> signal_by_term_num(std::string_view connection_id, std::uint16_t term_num,
                                  std::uint8_t code);
  Result<void> resize_by_term_num(std::string_view connection_id, std::uint16_t term_num,
                                  std::uint16_t cols, std::uint16_t rows,
                                  std::uint16_t pixel_width, std::uint16_t pixel_height);
  void ack_by_term_num(std::string_view connection_id, std::uint16_t term_num,
                       std::uint64_t offset, std::uint32_t window);
  Result<std::shared_ptr<NativePtyControl>> find_control_by_term_num(
      std::string_view connection_id, std::uint16_t term_num, bool clear_bell);

  /// From now on the connection receives the session list whenever it changes. Terminal
  /// lists name commands, titles and folders: only a connection that holds the terminal
  /// scope is registered (`holds_terminal_exec` false removes an earlier registration).
  void register_connection_listener(std::string_view connection_id, PtyEventSender sender,
                                    bool holds_terminal_exec);
  /// The connection is gone: its listener and attachments are dropped, and sessions that
  /// are not persistent and have no viewer left are closed with force.
  void on_connection_disconnected(std::string_view connection_id);
  void broadcast_metadata();

  Result<std::string> open_local_co_view(std::string_view term_id);
  TerminalMuxInfo probe_mux_info();

 private:
  std::filesystem::path mux_dir_;
  std::optional<std::string> mux_dir_error_;
  std::shared_ptr<PtyBackend> backend_;
  std::shared_ptr<PtyRegistry> registry_;
};

}  // namespace tavo::remote::pty
