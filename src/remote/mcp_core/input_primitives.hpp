#pragma once
// The agent's hands on one host: the gate in front of GUI input, pointer and touch
// actions, drags and swipes, key chords (asked of the host, else sent as HID keys), the
// clipboard paste, and the wait for the host's input acknowledgement.
//
// Every press goes out through the session's recorded input path, so whatever a primitive
// leaves pressed (an agent's "down", an interrupted drag, a failed send) is released by
// the session's release of held inputs. Before every group of packets that presses, a
// primitive asks its pacer whether the agent may still act on the host (the human's pause,
// the control mode); releases, lifts and the clipboard restore still go out after a pause.
// After a press, a failed send releases what is held, best effort. Every sleep and the
// acknowledgement wait end early when the human pauses or resumes the host.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/result.hpp"
#include "base/waker.hpp"
#include "proto/records/targets.hpp"
#include "proto/wire/input.hpp"
#include "remote/mcp_core/backend_host.hpp"
#include "remote/mcp_core/error.hpp"
#include "remote/mcp_core/idempotency.hpp"

namespace tavo::remote::mcp_core {

class McpControlSessions;

using McpInputClock = std::chrono::steady_clock;

/// What the primitives need of a connected session. The real one is client_input_session;
/// tests stand in their own.
class McpInputSession {
 public:
  virtual ~McpInputSession() = default;
  /// Sends one packet at once and notes what it pressed or released in the held-input
  /// record. Errors: the session's texts ("remote peer disconnected", ...).
  virtual Result<void> send(const proto::wire::TrpInputPacket& packet) = 0;
  /// Queues `text` as committed text. Error: "remote connection closed".
  virtual Result<void> send_text(std::string_view text) = 0;
  /// Releases everything recorded or flagged as held; true when every release was queued.
  virtual bool release_held() = 0;
  /// The receipt counter of input acknowledgements (0 before the first) and the newest.
  virtual std::pair<std::uint64_t, std::optional<proto::wire::InputAckPacket>> latest_ack() const = 0;
  /// The round-trip time recorded when the session was set up, in milliseconds.
  virtual std::uint32_t setup_rtt_ms() const = 0;
  /// `waker` is poked on every acknowledgement until the subscription goes.
  virtual Notifier::Subscription watch_acks(const std::shared_ptr<Waker>& waker) = 0;
  /// Asks the host to press a key combination or perform a named action; the host's
  /// reply text. Gives up after `limit` (at most the request's own 5 s).
  virtual boost::asio::awaitable<Result<std::string>> key_combo(std::string target_id, std::string combo,
                                                                McpInputClock::duration limit) = 0;
  virtual boost::asio::awaitable<Result<std::string>> get_clipboard(std::string target_id) = 0;
  virtual boost::asio::awaitable<Result<void>> set_clipboard(std::string target_id, std::string text) = 0;
  /// The size the host's latest target list gives `target_id`; none when it names no such
  /// target.
  virtual std::optional<proto::records::PixelSize> listed_size(std::string_view target_id) const = 0;
};

/// The session of `client` for the agent's input.
std::unique_ptr<McpInputSession> client_input_session(McpClient client);

/// Time and the human's say over one call's input. The real one is session_input_pacer;
/// tests stand in a fake clock.
class McpInputPacer {
 public:
  enum class Woke : std::uint8_t {
    elapsed,   // the time passed
    human,     // the human paused or resumed the host first
    deadline,  // the call's hard deadline came first
  };
  virtual ~McpInputPacer() = default;
  virtual McpInputClock::time_point now() = 0;
  /// Sleeps until `until`, ending early at the human's pause or resume or at the deadline.
  virtual boost::asio::awaitable<Woke> sleep_until(McpInputClock::time_point until) = 0;
  /// Whether the agent may press now: operate mode, not paused; the lease is not slid.
  virtual McpResult<void> may_press() = 0;
  /// The hard deadline of the call, if any; past it every sleep ends at once.
  virtual std::optional<McpInputClock::time_point> deadline() const = 0;
  /// What the sleeps wait on, for other sources that should end them early (a sleep so
  /// ended counts as the human's wake-up); none when they cannot be woken.
  virtual std::shared_ptr<Waker> waker() = 0;
};

/// The pacer of `host_id` on `sessions`: the steady clock, sleeps that watch the host's
/// pause signal (run them on `ex`), may_press as require_operate_mode_active_step, and an
/// optional hard deadline.
std::unique_ptr<McpInputPacer> session_input_pacer(McpControlSessions& sessions, std::string host_id,
                                                   boost::asio::any_io_executor ex,
                                                   std::optional<McpInputClock::time_point> deadline = std::nullopt);

/// Sleeps `d`. The human's pause ends the sleep at once (the next look at the pacer sees
/// it), a resume does not; the pacer's deadline fails it with TIMEOUT (`dirty` as given).
boost::asio::awaitable<McpResult<void>> pace_input(McpInputPacer& pacer, McpInputClock::duration d, bool dirty);

/// A point in remote input coordinates (0..65535 across the monitor on each axis).
struct RemotePoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const RemotePoint&, const RemotePoint&) = default;
};

/// Mouse button masks.
inline constexpr std::uint8_t kButtonLeft = 1;
inline constexpr std::uint8_t kButtonRight = 2;
inline constexpr std::uint8_t kButtonMiddle = 4;
/// Tracking ids of the agent's touch contacts: taps and swipes.
inline constexpr std::int32_t kTapTrackingId = 101;
inline constexpr std::int32_t kSwipeTrackingId = 102;

/// Touch packets when the target has touch slots, takes no relative mouse motion and has
/// no desktop record; mouse packets otherwise.
bool drives_by_touch(const proto::records::RemoteTargetSummary& target);

/// Refuses a headless target (kind linux_server or width 0) with CAPABILITY_UNSUPPORTED,
/// then requires the target's "gui_input" MCP permission.
McpResult<void> check_gui_input_capable(const proto::records::RemoteTargetSummary& target);

/// One pointer action at `at`: "move", "down", "up", "double_click", anything else a click;
/// in touch mode a tap (id 101) for clicks and no packet for "move". Gives the
/// acknowledgement counter read just before the last packet. Errors: a failed send
/// (dirty unless it was the mouse's first positioning move), the pacer's refusal before a
/// press (dirty once something was pressed).
boost::asio::awaitable<McpResult<std::uint64_t>> dispatch_pointer_or_touch_primitive(
    McpInputSession& session, McpInputPacer& pacer, const proto::records::RemoteTargetSummary& target,
    std::string_view action, RemotePoint at, std::uint8_t button);

/// Touch down (`tracking_id`, pressure 1000), 28 ms, touch up; the counter read before the
/// up. Coordinates as given.
boost::asio::awaitable<McpResult<std::uint64_t>> dispatch_touch_tap(McpInputSession& session, McpInputPacer& pacer,
                                                                    RemotePoint at,
                                                                    std::int32_t tracking_id = kTapTrackingId);

/// The steps and their interval of a drag lasting `duration_ms`.
struct DragPlan {
  std::uint32_t steps = 0;
  std::uint32_t interval_ms = 0;
};
DragPlan plan_drag(std::uint64_t duration_ms);
/// Intermediate point `i` (1..steps) of a drag, clamped to 0..65535.
RemotePoint drag_point(RemotePoint from, RemotePoint to, std::uint32_t i, std::uint32_t steps);

/// Presses at `from`, moves through the plan's points (asking the pacer before each; a
/// refusal releases what is held and fails dirty) and releases at `to`. Mouse mode with
/// `button`; touch mode as one contact (id 102). Gives the counter read before the release.
/// The points are aimed at the screen `target` lists: a host that lists another size for
/// it (the display changed size) before the first packet, or before any move, ends the drag
/// with SNAPSHOT_EPOCH_CHANGED and the new size in "monitor_size" (after releasing what is
/// held, dirty, once something was pressed).
boost::asio::awaitable<McpResult<std::uint64_t>> dispatch_drag_or_swipe_primitive(
    McpInputSession& session, McpInputPacer& pacer, const proto::records::RemoteTargetSummary& target,
    RemotePoint from, RemotePoint to, std::uint8_t button, std::uint64_t duration_ms);

/// The acknowledgement wait for a session set up with `rtt_ms`: min(max(2 x rtt, 20), 670)
/// + 80 ms.
std::uint64_t ack_window_ms(std::uint32_t rtt_ms);

struct McpInputAck {
  IdemDeliveryState confirmation = IdemDeliveryState::Delivered;
  std::uint64_t elapsed_ms = 0;  // from `start` to the decision
};

/// Waits for an acknowledgement newer than `baseline`: status 1 acked, 2 AGENT_SHIELD_PAUSED,
/// 3 PERM_ELEVATED_BLOCKED (both errors neither retryable nor dirty), any other not
/// delivered; none within the window (or when the human pauses first) delivered.
boost::asio::awaitable<McpResult<McpInputAck>> await_optional_input_ack(McpInputSession& session,
                                                                         McpInputPacer& pacer,
                                                                         McpInputClock::time_point start,
                                                                         std::uint64_t baseline);

/// The press of every set modifier bit (0xE0 + i), the key pressed and released, the
/// modifiers released in reverse; no pauses. A failed send releases what is held and
/// fails dirty.
McpResult<void> send_hid_chord_packets(McpInputSession& session, std::uint8_t modifier_mask, std::uint16_t usage);

struct McpKeyOutcome {
  std::string detail;
  IdemDeliveryState confirmation = IdemDeliveryState::Acked;
};

/// Parses `key` with `modifiers` (INVALID_ARGUMENT with the parser's text) and asks the
/// host to press it; a chord the host calls unsupported goes out as HID packets (after
/// asking the pacer) followed by the acknowledgement wait, detail "hid_fallback:<chord>".
/// Other refusals are dirty backend errors.
boost::asio::awaitable<McpResult<McpKeyOutcome>> dispatch_parsed_key_chord(McpInputSession& session,
                                                                           McpInputPacer& pacer,
                                                                           std::string_view target_id,
                                                                           std::string_view key,
                                                                           std::span<const std::string> modifiers);

/// Whether the host's refusal of a key combination says it cannot perform it, so that the
/// HID key packets go instead: the code CAPABILITY_UNSUPPORTED among the codes the text
/// begins with ("key_combo_failed: CAPABILITY_UNSUPPORTED: ..."), or the older wording
/// "unsupported " at the start or after ": ". PLATFORM_CAP_UNSUPPORTED is no such answer.
bool is_unsupported_key_combo_error(std::string_view text);

struct McpPasteRequest {
  std::string text;
  std::string line_ending = "preserve";  // "preserve" or "", "lf", "crlf"
  std::string shortcut = "auto";         // "auto" or "", "ctrl_v", "cmd_v", "shift_insert", "ctrl_shift_v"
  std::uint64_t sync_delay_ms = 80;
  bool restore_clipboard = false;
  bool press_enter = false;
};

/// Largest pasted text, in bytes after line-ending conversion.
inline constexpr std::size_t kMaxPasteBytes = 65'536;

/// A text for the host's clipboard, which holds plain text: INVALID_ARGUMENT for one with a
/// NUL character (`key` names the argument), which no host can place there.
McpResult<void> check_clipboard_text(std::string_view key, std::string_view text);

/// Puts the text on the target's clipboard and presses the paste shortcut (and Enter);
/// with restore_clipboard the earlier text is written back, also after a failed shortcut
/// or Enter. A text with a NUL is refused before anything is sent (check_clipboard_text,
/// as "text"). The result object: "ok", "chars_pasted", "shortcut", "sync_delay_ms",
/// "restored_clipboard", "pressed_enter", "confirmation"; with the last chord's state.
boost::asio::awaitable<McpResult<std::pair<boost::json::object, IdemDeliveryState>>> execute_clipboard_paste(
    McpInputSession& session, McpInputPacer& pacer, const proto::records::RemoteTargetSummary& target,
    const McpPasteRequest& request);

}  // namespace tavo::remote::mcp_core
