#pragma once
// What a session's reader keeps for the session's users: the host's pushes (targets,
// clipboard, terminal list), the output and exits of terminals until someone takes them,
// the data of loopback tunnels, and the input acknowledgements. The reader puts things in
// on the session's strand; commands, the frame server and tests copy or take them out on
// their own threads, and get their answer at once.
//
// Thread-safety: one lock guards everything here. It is held only to copy, move or trim a
// value, never across a call out of this class or a wait. It cannot be the strand's: a
// command that takes terminal output answers synchronously from its own thread, and the
// reader must never wait for a command.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/waker.hpp"
#include "proto/records/targets.hpp"
#include "proto/wire/input.hpp"

namespace tavo::remote::client {

/// One chunk of terminal output: its offset in the terminal's stream and the bytes.
using TerminalChunk = std::pair<std::uint64_t, std::vector<std::uint8_t>>;
/// How a terminal ended: its exit code (when it had one) and the host's reason.
using TerminalExit = std::pair<std::optional<std::int32_t>, std::string>;

class SessionInbox {
 public:
  /// Chunks kept per terminal (the newest); bytes of output all terminals of the session
  /// hold together; terminals and loopback tunnels that may hold buffered data at once (a
  /// host names them, so it must not claim memory without limit); bytes one loopback
  /// tunnel may hold.
  static constexpr std::size_t kTerminalChunksKept = 1024;
  static constexpr std::size_t kTerminalOutputBytesMax = 16 * 1024 * 1024;
  static constexpr std::size_t kBufferedTerminalsMax = 64;
  static constexpr std::size_t kBufferedTunnelsMax = 64;
  static constexpr std::size_t kLoopbackBufferMax = 1'048'576;

  explicit SessionInbox(std::vector<proto::records::RemoteTargetSummary> targets);
  SessionInbox(const SessionInbox&) = delete;
  SessionInbox& operator=(const SessionInbox&) = delete;

  // ---- The reader's side -------------------------------------------------------------
  void on_targets(std::vector<proto::records::RemoteTargetSummary> targets);
  /// A clipboard text the host pushed on its own: the stamp rises when the text changed.
  void on_pushed_clipboard(const std::string& text);
  /// The host's terminal list: it replaces the cache, and the terminal events rise.
  void on_terminals_snapshot(std::vector<proto::records::RemoteTerminalSummary> terminals);
  /// Output of a terminal: dropped for a new terminal once 64 hold output. Past the byte
  /// budget the oldest chunks of the terminal holding the most make room.
  void on_terminal_output(std::uint16_t term_num, std::uint64_t offset, std::span<const std::uint8_t> bytes);
  /// A terminal's exit: kept for at most 64 terminals; the terminal events rise either way.
  void on_terminal_exit(std::uint16_t term_num, TerminalExit exit);
  /// Data of a loopback tunnel; true when these bytes overflowed it (the host must be
  /// asked to close it then). Dropped for a new tunnel once 64 hold data.
  [[nodiscard]] bool on_loopback_data(std::string_view tunnel_id, std::span<const std::uint8_t> bytes);
  void on_input_ack(const proto::wire::InputAckPacket& ack);

  // ---- The users' side ---------------------------------------------------------------
  std::vector<proto::records::RemoteTargetSummary> targets() const;
  std::pair<std::uint64_t, std::string> pushed_clipboard() const;
  std::vector<proto::records::RemoteTerminalSummary> terminals() const;
  void set_terminals(std::vector<proto::records::RemoteTerminalSummary> terminals);
  /// Replaces the cached terminal with the same term_id in place, or appends it.
  void upsert_terminal(const proto::records::RemoteTerminalSummary& summary);
  std::deque<TerminalChunk> take_terminal_output(std::uint16_t term_num);
  std::optional<TerminalExit> take_terminal_exit(std::uint16_t term_num);
  /// Error: "LOOPBACK_TUNNEL_OVERFLOW: ..." once more than 1 MiB was waiting.
  Result<std::vector<std::uint8_t>> take_loopback_data(std::string_view tunnel_id);
  /// Drops what is kept for a tunnel that is closed: its entry would hold one of the 64
  /// places for good.
  void forget_loopback_data(std::string_view tunnel_id);
  std::pair<std::uint64_t, std::optional<proto::wire::InputAckPacket>> latest_input_ack() const;
  /// Raised on terminal output, snapshots and exits (bumped after the lock is released).
  WatchCounter& terminal_events() { return terminal_events_; }
  /// Notified on every input acknowledgement (after the lock is released).
  Notifier& input_acks() { return input_acks_; }
  const WatchCounter& terminal_events() const { return terminal_events_; }

 private:
  struct TerminalBuffer {
    std::deque<TerminalChunk> chunks;
    std::size_t bytes = 0;
  };
  struct LoopbackBuffer {
    std::vector<std::uint8_t> bytes;
    bool overflowed = false;
  };

  mutable std::mutex lock_;
  std::vector<proto::records::RemoteTargetSummary> targets_;
  std::pair<std::uint64_t, std::string> clipboard_{0, {}};
  std::vector<proto::records::RemoteTerminalSummary> terminals_;
  void drop_oldest_terminal_chunk(TerminalBuffer& buffer);

  std::map<std::uint16_t, TerminalBuffer> terminal_output_;
  std::size_t terminal_output_bytes_ = 0;
  std::map<std::uint16_t, TerminalExit> terminal_exits_;
  std::map<std::string, LoopbackBuffer, std::less<>> loopback_;
  std::pair<std::uint64_t, std::optional<proto::wire::InputAckPacket>> input_ack_{0, std::nullopt};
  WatchCounter terminal_events_;
  Notifier input_acks_;
};

}  // namespace tavo::remote::client
