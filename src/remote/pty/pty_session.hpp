#pragma once
// The state of the host's terminal sessions, shared by the session manager (request and
// connection threads) and the output reader of each session (its own thread).
//
// Lock order: the table lock first, then at most one session lock. The listener lock is
// never held together with either.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "proto/records/targets.hpp"
#include "remote/pty/byte_ring.hpp"
#include "remote/pty/native_pty.hpp"
#include "remote/pty/pty_events.hpp"
#include "remote/pty/vt_screen.hpp"

namespace tavo::remote::pty {

using SteadyTime = std::chrono::steady_clock::time_point;

/// Limits of the session table and of output flow.
inline constexpr std::size_t kMaxLiveSessions = 32;
inline constexpr std::size_t kMaxTombstonesKept = 15;
inline constexpr std::size_t kOutputRingCapacity = 1024 * 1024;
inline constexpr std::uint32_t kInitialViewerWindow = 262144;
inline constexpr std::uint32_t kMinAdoptedWindow = 16384;
/// The most output a viewer may have unacknowledged, whatever window it announces: the
/// connection's queue holds at most this much of one terminal.
inline constexpr std::uint32_t kMaxViewerWindow = 1024 * 1024;
/// A viewer that has not acknowledged for this long stops holding the terminal back.
inline constexpr std::chrono::seconds kViewerStallLimit{10};

/// One connection's attachment to a session under its own terminal number.
struct ViewerAttachment {
  std::string connection_id;
  SteadyTime last_ack_at{};
  PtyEventSender sender;
  std::uint64_t acked_offset = 0;  // highest output offset acknowledged
  std::uint32_t window = kInitialViewerWindow;
  std::uint16_t term_num = 0;
  std::uint64_t sent_offset = 0;  // offset of the next byte to send
};

using ViewerKey = std::pair<std::string, std::uint16_t>;  // (connection id, term_num)

/// One session's state, under its session lock.
struct PtyInnerState {
  PtyInnerState(std::uint16_t cols, std::uint16_t rows)
      : vt(cols, rows), ring(kOutputRingCapacity) {}

  std::string term_id;
  std::string shell;
  VtScreenBuffer vt;
  ByteRing ring;  // its base and end are ring_base_offset and current_offset
  std::string foreground_cmd;  // empty when unknown
  std::string initial_cwd;
  std::optional<std::string> custom_title;
  std::optional<std::int32_t> exit_code;
  std::map<ViewerKey, ViewerAttachment> viewers;
  std::uint64_t created_at_ms = 0;
  std::uint32_t pid = 0;
  bool persistent = false;
  bool bell_pending = false;
  bool exited = false;
  bool close_requested = false;

  std::uint64_t ring_base_offset() const { return ring.base_offset(); }
  std::uint64_t current_offset() const { return ring.end_offset(); }
};

struct PtySharedState {
  PtySharedState(std::uint16_t cols, std::uint16_t rows) : inner(cols, rows) {}
  std::mutex mu;
  std::condition_variable cv;  // woken by every change of viewers, acknowledgements or close
  PtyInnerState inner;
};

struct ManagedPtyEntry {
  std::shared_ptr<PtySharedState> shared;
  std::shared_ptr<NativePtyControl> control;  // none once the terminal is gone
};

/// The summary of a session, under its lock.
proto::records::RemoteTerminalSummary summarize(const PtyInnerState& s);

/// The tables that the manager and the output readers share.
class PtyRegistry {
 public:
  std::mutex table_mu;
  std::map<std::string, ManagedPtyEntry> sessions;
  std::size_t pending_opens = 0;  // opens past the limit check, not yet in the table

  std::mutex listeners_mu;
  std::map<std::string, PtyEventSender, std::less<>> listeners;

  /// Whether programs in terminals may set the controllers' clipboard (OSC 52).
  std::atomic<bool> clipboard_from_terminals{false};

  /// Every session's summary, oldest first (table order among equal times).
  std::vector<proto::records::RemoteTerminalSummary> list_terminals();
  /// Sends the list to every listener; listeners whose queue is closed are dropped.
  void broadcast_metadata();
  /// Forgets the control of `term_id` if that entry still holds `shared`.
  void clear_control(const std::string& term_id, const PtySharedState* shared);

  /// Output readers: started by the manager, joined when they are done or at the end.
  void add_reader(std::thread thread, std::shared_ptr<std::atomic<bool>> done);
  void join_finished_readers();
  void join_all_readers();

 private:
  struct Reader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex readers_mu_;
  std::vector<Reader> readers_;
};

/// Sends each viewer the output it has not had yet, as far as its window allows, in
/// events of at most 32 KiB. A viewer whose queue is closed is dropped. Session lock held.
void deliver_output(PtyInnerState& s);

/// Whether a viewer that keeps acknowledging still has output that its window holds back.
bool output_held_back(const PtyInnerState& s, SteadyTime now);

/// A viewer's acknowledgement: the acknowledged offset only rises and never past what the
/// viewer was sent (more would open its window without bound); a window is adopted from
/// 16 KiB on; the time is noted.
void apply_viewer_ack(ViewerAttachment& v, std::uint64_t offset, std::uint32_t window, SteadyTime now);

/// Starts the session's output reader: one thread reads the terminal, another pumps what
/// it read into the session (ring, screen model, viewers), until the process ends or the
/// session is closed. A full handoff between the two makes the terminal wait.
void spawn_pty_reader_loop(std::string term_id, std::shared_ptr<PtySharedState> shared,
                           std::shared_ptr<PtyRegistry> registry,
                           std::shared_ptr<PtyBackend> backend, std::unique_ptr<PtyOutput> output);

}  // namespace tavo::remote::pty
