#pragma once
// The engine's views of the terminals agents attached, by (host id, term id): the output
// retained (the newest 256 KiB, escapes included), a screen model fed with every byte of
// it, how many characters of its escape-free text the agent was already given, the
// terminal number on the client instance that attached it, and an exit notice that waits
// until a read reports it. A view attached on one client instance is not used on another:
// after a reconnection the same number may name someone else's terminal.
//
// The text of a view is strip_ansi_for_incremental of the whole retained output; the
// read position counts its characters (Unicode scalar values). Reading only what is new
// costs about the new output, not the retained output: the view remembers places in the
// output where the text can be cut without changing it.
//
// One lock for all views, held for one step of one view, never across a wait.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "remote/mcp_core/backend_host.hpp"

namespace tavo::remote::mcp_core {

/// Output a view retains, in bytes.
inline constexpr std::size_t kMaxRetainedTermOutput = 262'144;

struct McpTermExit {
  std::optional<std::int32_t> exit_code;
  std::string reason;
  friend bool operator==(const McpTermExit&, const McpTermExit&) = default;
};

enum class McpTermReadMode { incremental, full_ring, vt_snapshot };

/// What a read of a view gives: its text and the exit notice, when one was waiting.
struct McpTermRead {
  std::string text;
  std::optional<McpTermExit> exited;
};

class McpTerminalViews {
 public:
  McpTerminalViews();
  ~McpTerminalViews();
  McpTerminalViews(const McpTerminalViews&) = delete;
  McpTerminalViews& operator=(const McpTerminalViews&) = delete;

  /// The view's terminal number, when the view exists and was attached on `client` itself
  /// (the same instance, still alive).
  std::optional<std::uint16_t> term_num_on(std::string_view host_id, std::string_view term_id,
                                           const McpClient& client);
  /// Records the view of a terminal `client` just opened or attached as `term_num`,
  /// replacing any view of the same key: a screen of `cols` x `rows` fed with `replay`,
  /// which starts the retained output, and a read position of 0. An exit notice the
  /// replaced view still held stays.
  void attach(std::string_view host_id, std::string_view term_id, const McpClient& client, std::uint16_t term_num,
              std::uint16_t cols, std::uint16_t rows, std::span<const std::uint8_t> replay);
  /// Adds drained output (and an exit notice) to the view, then takes the text not yet
  /// given out and moves the read position past it. None without a view (the output is
  /// dropped).
  std::optional<std::string> absorb_and_take(std::string_view host_id, std::string_view term_id,
                                             std::span<const std::uint8_t> bytes, std::optional<McpTermExit> exit);
  /// Adds drained output, then reads in `mode`: only "incremental" moves the read position;
  /// "vt_snapshot" renders the screen with up to `scrollback_lines` lines of history. The
  /// exit notice waiting in the view (or the drained one) is handed out once. Without a
  /// view: empty text and the drained exit notice.
  McpTermRead absorb_and_read(std::string_view host_id, std::string_view term_id,
                              std::span<const std::uint8_t> bytes, std::optional<McpTermExit> exit,
                              McpTermReadMode mode, std::size_t scrollback_lines);
  /// Follows a resize of the terminal; nothing without a view.
  void resize(std::string_view host_id, std::string_view term_id, std::uint16_t cols, std::uint16_t rows);
  /// Drops one view; false when there was none.
  bool remove(std::string_view host_id, std::string_view term_id);
  /// Drops every view of the host.
  void drop_host(std::string_view host_id);
  /// Whether the host has a view.
  bool has_host(std::string_view host_id);
  void clear();
  std::size_t size();

  struct View;

 private:
  using Key = std::pair<std::string, std::string>;
  std::mutex mu_;
  std::map<Key, std::unique_ptr<View>> views_;
};

}  // namespace tavo::remote::mcp_core
