/*
 * Turns one agent action into timed packets or host requests: clicks, taps, drags, key chords and
 * a clipboard paste. Callers supply an McpInputSession, which sends, and an McpInputPacer, which
 * supplies time, the deadline and leave to press; the primitives keep no state of their own
 * between calls. The usual path is leave to press, press, paced sleep, read the acknowledgement
 * counter, release. That counter is handed back so await_optional_input_ack can tell an answer to
 * the last packet from earlier ones, which is why it has to be read before that packet goes out.
 * Key chords try the host's own key request first and fall back to raw key packets, and the paste
 * builds on the chord path.
 */
#include "remote/mcp_core/input_primitives.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json/array.hpp>

#include "base/async.hpp"
#include "base/error_codes.hpp"
#include "base/utf8.hpp"
#include "proto/key_chord/key_chord.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/client/typed_requests.hpp"
#include "remote/frame_ws/input_send.hpp"
#include "remote/mcp_core/control_sessions.hpp"
#include "remote/mcp_core/pause_signal.hpp"
#include "remote/mcp_core/tool.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace asio = boost::asio;
namespace wire = proto::wire;
using namespace std::chrono_literals;
using boost::json::object;
using wire::TrpInputPacket;
using Woke = McpInputPacer::Woke;
using std::chrono::milliseconds;

// Serves both as the ceiling of key_combo_limit and as the point from which key_combo adds no
// timeout of its own, so a call without a deadline relies on the request's own limit.
constexpr auto kKeyComboLimit = 5s;
constexpr auto kClickHold = 20ms;
// A mouse double click takes 24 + 36 + 24 = 84 ms from the first press to the last release; the
// touch one takes 28 + 45 + 28 = 101 ms.
constexpr auto kDoubleClickHold = 24ms;
constexpr auto kDoubleClickGap = 36ms;
constexpr auto kTapHold = 28ms;
constexpr auto kDoubleTapGap = 45ms;
constexpr auto kAckPoll = 8ms;
constexpr auto kBeforeEnter = 25ms;
constexpr auto kBeforeRestore = 150ms;
constexpr std::uint16_t kTouchPressure = 1000;

// ---- The real session and pacer ----------------------------------------------------------

// Requests that are not input packets say they are an agent's, so the host checks its own
// grants for them too.
class ClientInputSession final : public McpInputSession {
 public:
  explicit ClientInputSession(McpClient client) : client_(std::move(client)) {}

  // Goes through the recorded path with the client's held-input record, the same record
  // release_held works from; a press sent around it would be unknown to that release.
  Result<void> send(const TrpInputPacket& packet) override {
    return frame_ws::send_recorded_input(*client_, client_->held_inputs(), packet);
  }
  Result<void> send_text(std::string_view text) override { return frame_ws::send_text_commit(*client_, text); }
  bool release_held() override { return frame_ws::release_held_inputs_now(*client_, client_->held_inputs()); }
  std::pair<std::uint64_t, std::optional<wire::InputAckPacket>> latest_ack() const override {
    return client_->latest_input_ack();
  }
  std::uint32_t setup_rtt_ms() const override { return client_->handshake_rtt_ms(); }
  Notifier::Subscription watch_acks(const std::shared_ptr<Waker>& waker) override {
    return client_->subscribe_input_acks(waker);
  }
  // `limit` may be zero when the call's deadline has already passed. A shorter limit than the
  // request's own wraps the request in a timeout, whose error key_combo_answer later turns into
  // the deadline's error.
  asio::awaitable<Result<std::string>> key_combo(std::string target_id, std::string combo,
                                                 McpInputClock::duration limit) override {
    auto asked = client::send_key_combo(*client_, std::move(target_id), std::move(combo), true);
    if (limit >= kKeyComboLimit) co_return co_await std::move(asked);
    co_return co_await with_timeout(std::move(asked), limit, std::string("remote RPC timed out"));
  }
  asio::awaitable<Result<std::string>> get_clipboard(std::string target_id) override {
    return client::get_clipboard(*client_, std::move(target_id), true);
  }
  asio::awaitable<Result<void>> set_clipboard(std::string target_id, std::string text) override {
    return client::set_clipboard(*client_, std::move(target_id), std::move(text), true);
  }
  // Looks through the target list the client already holds, so checking before every drag step
  // costs no request to the host.
  std::optional<proto::records::PixelSize> listed_size(std::string_view target_id) const override {
    for (const auto& t : client_->cached_targets()) {
      if (t.id == target_id) return t.resolution;
    }
    return std::nullopt;
  }

 private:
  McpClient client_;
};

// Keeps a reference to the control sessions, which must therefore outlive the pacer and any sleep
// running on it.
class SessionInputPacer final : public McpInputPacer {
 public:
  SessionInputPacer(McpControlSessions& sessions, std::string host_id, asio::any_io_executor ex,
                    std::optional<McpInputClock::time_point> deadline)
      : sessions_(sessions),
        host_id_(std::move(host_id)),
        watch_(sessions.pause_signal(), host_id_, std::move(ex)),
        deadline_(deadline) {}

  McpInputClock::time_point now() override { return McpInputClock::now(); }
  // Sleeps to the earlier of `until` and the deadline and reports which one it was; on a tie the
  // deadline wins. With a deadline 100 ms away and a wait of 120 ms, it ends at 100 ms as
  // Woke::deadline. Once the deadline has passed, even a zero-length wait from now reports it.
  asio::awaitable<Woke> sleep_until(McpInputClock::time_point until) override {
    const bool capped = deadline_ && *deadline_ <= until;
    const auto end = capped ? *deadline_ : until;
    // The watch may end a wait early without a change: sleep on until the end.
    while (McpInputClock::now() < end) {
      if (co_await watch_.wait_until(end)) co_return Woke::human;
    }
    co_return capped ? Woke::deadline : Woke::elapsed;
  }
  // Drops the mode it gets and passes on just the refusal, since callers need no more than a yes
  // or the error to report.
  McpResult<void> may_press() override {
    auto mode = sessions_.require_operate_mode_active_step(host_id_);
    if (!mode) return std::unexpected(std::move(mode.error()));
    return {};
  }
  std::optional<McpInputClock::time_point> deadline() const override { return deadline_; }
  std::shared_ptr<Waker> waker() override { return watch_.waker(); }

 private:
  McpControlSessions& sessions_;
  std::string host_id_;
  // Has to stay declared after host_id_: members are initialised in declaration order, and the
  // watch is built from host_id_ after the constructor's argument was moved into it.
  McpPauseWatch watch_;
  std::optional<McpInputClock::time_point> deadline_;
};

// ---- Pieces shared by the primitives ---------------------------------------------------------

// Past the pacer's hard deadline; the caller that set the deadline reports it its own way.
McpStructuredError deadline_error(bool dirty) {
  return McpStructuredError::make("TIMEOUT", "input stopped at its hard deadline", true, dirty);
}

// Reaching the deadline exactly counts as past it, matching the tie rule in sleep_until; without a
// deadline the answer is false.
bool pacer_past_deadline(McpInputPacer& pacer) {
  const auto d = pacer.deadline();
  return d && pacer.now() >= *d;
}

std::uint64_t ack_count(const McpInputSession& session) { return session.latest_ack().first; }

// A send that may follow a press: its failure releases what is held, best effort.
McpResult<void> send_after_press(McpInputSession& session, const TrpInputPacket& packet) {
  auto sent = session.send(packet);
  if (sent) return {};
  (void)session.release_held();
  // Marked dirty even if the failed packet was itself the first press, because a failed send does
  // not prove that the host's state is unchanged.
  return std::unexpected(McpStructuredError::from_backend_err(sent.error(), true));
}

// The pacer's leave to press; a refusal keeps its code and flags, dirty once something was
// pressed before.
McpResult<void> leave_to_press(McpInputPacer& pacer, bool pressed_before) {
  // The flag only ever turns on here: a refusal that already came back dirty stays so when nothing
  // was pressed before.
  auto leave = pacer.may_press();
  if (!leave && pressed_before) leave.error().dirty = true;
  return leave;
}

// The mask states all buttons at once, so the same packet with 0 both positions the pointer and
// releases whatever button was down.
TrpInputPacket pointer(RemotePoint at, std::uint8_t buttons) {
  return {TrpInputPacket::Pointer{at.x, at.y, buttons, false}};
}

// Needed before touch(), which casts to unsigned: an x of -5 would otherwise become 4294967291.
RemotePoint at_least_zero(RemotePoint p) { return {std::max(p.x, 0), std::max(p.y, 0)}; }

// One contact on slot 0; `p` already at least 0.
TrpInputPacket touch(RemotePoint p, std::int32_t tracking_id, std::uint16_t pressure) {
  return {TrpInputPacket::Multitouch{
      {{0, tracking_id, static_cast<std::uint32_t>(p.x), static_cast<std::uint32_t>(p.y), pressure}}, true}};
}

// Press, hold, read the counter, release: one mouse click.
asio::awaitable<McpResult<std::uint64_t>> mouse_click(McpInputSession& session, McpInputPacer& pacer,
                                                       RemotePoint at, std::uint8_t button,
                                                       McpInputClock::duration hold, bool pressed_before) {
  // Leave is asked for once, before the press. The release below is not gated, so a pause arriving
  // during the hold cannot keep the button down.
  if (auto leave = leave_to_press(pacer, pressed_before); !leave) co_return std::unexpected(std::move(leave.error()));
  if (auto sent = send_after_press(session, pointer(at, button)); !sent) co_return std::unexpected(sent.error());
  // A pause cuts the hold short yet counts as success, so the release follows at once. The
  // deadline returns from here instead, and the button stays in the session's held record for
  // release_held.
  if (auto slept = co_await pace_input(pacer, hold, true); !slept) co_return std::unexpected(std::move(slept.error()));
  // Read after the hold so that an acknowledgement of the press that has already arrived is not
  // mistaken for one of the release.
  const std::uint64_t c = ack_count(session);
  if (auto sent = send_after_press(session, pointer(at, 0)); !sent) co_return std::unexpected(sent.error());
  co_return c;
}

asio::awaitable<McpResult<std::uint64_t>> touch_tap(McpInputSession& session, McpInputPacer& pacer, RemotePoint at,
                                                     std::int32_t tracking_id, bool pressed_before) {
  // Same sequence and failure rules as mouse_click, with a contact in place of a button. `at` must
  // already be at least 0 on both axes.
  if (auto leave = leave_to_press(pacer, pressed_before); !leave) co_return std::unexpected(std::move(leave.error()));
  if (auto sent = send_after_press(session, touch(at, tracking_id, kTouchPressure)); !sent)
    co_return std::unexpected(sent.error());
  if (auto slept = co_await pace_input(pacer, kTapHold, true); !slept) co_return std::unexpected(std::move(slept.error()));
  const std::uint64_t c = ack_count(session);
  if (auto sent = send_after_press(session, touch(at, -1, 0)); !sent) co_return std::unexpected(sent.error());
  co_return c;
}

asio::awaitable<McpResult<std::uint64_t>> mouse_action(McpInputSession& session, McpInputPacer& pacer,
                                                        std::string_view action, RemotePoint at, std::uint8_t button) {
  // Read before the positioning packet, so that for "move" an acknowledgement of that very packet
  // counts as new.
  std::uint64_t c = ack_count(session);
  // Every mouse action first moves to `at` with no button down. No leave is asked for, as nothing
  // is pressed, and for the same reason a failure here is not dirty.
  if (auto moved = session.send(pointer(at, 0)); !moved)
    co_return std::unexpected(McpStructuredError::from_backend_err(moved.error(), false));
  if (action == "move") co_return c;
  if (action == "down" || action == "up") {
    const bool down = action == "down";
    if (down) {
      // Asked for "down" alone: an "up" has to go out even while the human has paused the host, or
      // the button would stay pressed.
      if (auto leave = leave_to_press(pacer, false); !leave) co_return std::unexpected(std::move(leave.error()));
    }
    // Read again so that an acknowledgement of the positioning move received meanwhile is not
    // taken for one of this packet.
    c = ack_count(session);
    if (auto sent = send_after_press(session, pointer(at, down ? button : 0)); !sent)
      co_return std::unexpected(sent.error());
    co_return c;
  }
  // Any action name not handled above ends up here as a single click; names are not validated at
  // this level.
  if (action != "double_click") co_return co_await mouse_click(session, pacer, at, button, kClickHold, false);
  auto first = co_await mouse_click(session, pacer, at, button, kDoubleClickHold, false);
  if (!first) co_return first;
  // A pause during the gap is not reported by this sleep. The second mouse_click then asks for
  // leave, is refused, and returns that refusal as dirty because the first click already went out.
  if (auto slept = co_await pace_input(pacer, kDoubleClickGap, true); !slept)
    co_return std::unexpected(std::move(slept.error()));
  co_return co_await mouse_click(session, pacer, at, button, kDoubleClickHold, true);
}

asio::awaitable<McpResult<std::uint64_t>> touch_action(McpInputSession& session, McpInputPacer& pacer,
                                                        std::string_view action, RemotePoint at) {
  // Nothing is sent, so no acknowledgement will follow from this call; the counter is returned
  // just to keep the result uniform.
  if (action == "move") co_return ack_count(session);
  if (action == "down" || action == "up") {
    const bool down = action == "down";
    if (down) {
      if (auto leave = leave_to_press(pacer, false); !leave) co_return std::unexpected(std::move(leave.error()));
    }
    const std::uint64_t c = ack_count(session);
    // Down and lift are separate calls that meet on slot 0: the lift needs no memory of the
    // earlier down, since id -1 ends whatever contact the slot holds.
    if (auto sent = send_after_press(session, down ? touch(at, kTapTrackingId, kTouchPressure) : touch(at, -1, 0));
        !sent) {
      co_return std::unexpected(sent.error());
    }
    co_return c;
  }
  if (action != "double_click") co_return co_await touch_tap(session, pacer, at, kTapTrackingId, false);
  auto first = co_await touch_tap(session, pacer, at, kTapTrackingId, false);
  if (!first) co_return first;
  if (auto slept = co_await pace_input(pacer, kDoubleTapGap, true); !slept)
    co_return std::unexpected(std::move(slept.error()));
  co_return co_await touch_tap(session, pacer, at, kTapTrackingId, true);
}

// Clamps while still in floating point, because casting a double outside the integer's range is
// undefined. -3.2 gives 0 and 65535.6 gives 65535.
std::int32_t clamp_axis(double v) { return static_cast<std::int32_t>(std::clamp(std::round(v), 0.0, 65535.0)); }

// The time left until the deadline, held between zero and 5 s: 2 s left gives 2 s, 9 s left gives
// 5 s, and a deadline already passed gives zero, not a negative duration.
McpInputClock::duration key_combo_limit(McpInputPacer& pacer) {
  const auto d = pacer.deadline();
  if (!d) return kKeyComboLimit;
  return std::clamp<McpInputClock::duration>(*d - pacer.now(), McpInputClock::duration::zero(), kKeyComboLimit);
}

// The host's answer to a key combination: its reply acked, its refusal a dirty error (or the
// deadline's).
McpResult<McpKeyOutcome> key_combo_answer(McpInputPacer& pacer, Result<std::string> reply) {
  if (reply) return McpKeyOutcome{std::move(*reply), IdemDeliveryState::Acked};
  // Checked before the backend error is built, so a request cut off by the call's deadline is
  // reported as that deadline. Both errors are dirty, since the host may have pressed the keys
  // before its answer was lost.
  if (pacer_past_deadline(pacer)) return std::unexpected(deadline_error(true));
  return std::unexpected(McpStructuredError::from_backend_err(reply.error(), true));
}

// `name` is the word used in requests and results, `chord` the form handed to the key parser.
struct PasteShortcut {
  std::string_view name;
  std::string_view chord;
};

// Automatic choice gives cmd_v for a macOS desktop and ctrl_v for every other kind. An explicit
// name is matched exactly, case included, and is honoured whatever the target's kind; an unknown
// one gives nullopt, which the paste reports as an invalid argument.
std::optional<PasteShortcut> paste_shortcut(std::string_view name, proto::records::RemoteNodeKind kind) {
  if (name.empty() || name == "auto") {
    if (kind == proto::records::RemoteNodeKind::MacOsDesktop) return PasteShortcut{"cmd_v", "cmd+v"};
    return PasteShortcut{"ctrl_v", "ctrl+v"};
  }
  static constexpr PasteShortcut kShortcuts[] = {
      {"ctrl_v", "ctrl+v"}, {"cmd_v", "cmd+v"}, {"shift_insert", "shift+insert"}, {"ctrl_shift_v", "ctrl+shift+v"}};
  for (const auto& s : kShortcuts) {
    if (s.name == name) return s;
  }
  return std::nullopt;
}

// `from` must not be empty: the search position would then never advance and the loop would not
// end. Inserted text is not searched again, which is what lets "\n" be replaced by "\r\n".
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(from, at)) != std::string::npos; at = found + from.size()) {
    out.append(text, at, found - at);
    out.append(to);
  }
  out.append(text, at);
  text = std::move(out);
}

std::optional<std::string> convert_line_endings(std::string text, std::string_view line_ending) {
  if (line_ending.empty() || line_ending == "preserve") return text;
  if (line_ending != "lf" && line_ending != "crlf") return std::nullopt;
  // Pairs go first, otherwise "\r\n" would become "\n\n" in the next step. "a\r\nb\rc" becomes
  // "a\nb\rc", then "a\nb\nc", and with "crlf" finally "a\r\nb\r\nc".
  replace_all(text, "\r\n", "\n");
  replace_all(text, "\r", "\n");
  // Works because no "\r" is left by now; on mixed input an existing "\r\n" would turn into
  // "\r\r\n".
  if (line_ending == "crlf") replace_all(text, "\n", "\r\n");
  return text;
}

}  // namespace

// The end is fixed once, so early wake-ups do not lengthen the sleep: in a 150 ms wait woken at 40
// ms by a resume, the next round sleeps the remaining 110 ms.
asio::awaitable<McpResult<void>> pace_input(McpInputPacer& pacer, McpInputClock::duration d, bool dirty) {
  const auto until = pacer.now() + d;
  for (;;) {
    const Woke woke = co_await pacer.sleep_until(until);
    if (woke == Woke::deadline) co_return std::unexpected(deadline_error(dirty));
    if (woke == Woke::elapsed || pacer.now() >= until) co_return McpResult<void>{};
    // Tells a pause from a resume, as both wake the sleep alike. A refusal ends the sleep with
    // success on purpose: callers that are about to release go ahead, and callers about to press
    // must ask for leave themselves.
    if (!pacer.may_press()) co_return McpResult<void>{};
  }
}

std::unique_ptr<McpInputSession> client_input_session(McpClient client) {
  return std::make_unique<ClientInputSession>(std::move(client));
}

std::unique_ptr<McpInputPacer> session_input_pacer(McpControlSessions& sessions, std::string host_id,
                                                   asio::any_io_executor ex,
                                                   std::optional<McpInputClock::time_point> deadline) {
  return std::make_unique<SessionInputPacer>(sessions, std::move(host_id), std::move(ex), deadline);
}

bool drives_by_touch(const proto::records::RemoteTargetSummary& target) {
  const auto& caps = target.capabilities;
  return caps.input.multitouch_slots != 0 && !caps.input.relative_mouse && !caps.desktop;
}

McpResult<void> check_gui_input_capable(const proto::records::RemoteTargetSummary& target) {
  return check_target_screen({.headless = kHeadlessGuiInput}, "gui_input", target);
}

asio::awaitable<McpResult<std::uint64_t>> dispatch_pointer_or_touch_primitive(
    McpInputSession& session, McpInputPacer& pacer, const proto::records::RemoteTargetSummary& target,
    std::string_view action, RemotePoint at, std::uint8_t button) {
  // Raised to zero just for touch, whose packet holds unsigned coordinates; the mouse path passes
  // the point on as given.
  if (drives_by_touch(target)) co_return co_await touch_action(session, pacer, action, at_least_zero(at));
  co_return co_await mouse_action(session, pacer, action, at, button);
}

// Hands back touch_tap's coroutine directly. It holds references to the session and pacer, so both
// must live until it has been awaited to its end.
asio::awaitable<McpResult<std::uint64_t>> dispatch_touch_tap(McpInputSession& session, McpInputPacer& pacer,
                                                             RemotePoint at, std::int32_t tracking_id) {
  return touch_tap(session, pacer, at, tracking_id, false);
}

// About one step per 18 ms, within 6 to 28 steps and at least 5 ms apart. 300 ms gives 16 steps of
// 18 ms, 0 ms still gives 6 steps of 5 ms, and 1000 ms gives 28 steps of 35 ms. Integer division
// makes the total approximate, and the minimum of 6 keeps the second division away from zero.
DragPlan plan_drag(std::uint64_t duration_ms) {
  const auto steps = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(duration_ms / 18, 6, 28));
  const auto interval = static_cast<std::uint32_t>(std::max<std::uint64_t>(duration_ms / steps, 5));
  return {steps, interval};
}

// `steps` must not be 0. Going from 1000 to 4000, step 4 of 16 gives t = 0.25 and 1750; step 16 of
// 16 gives the end point itself. The subtraction is done in double so that distant points cannot
// overflow the integer.
RemotePoint drag_point(RemotePoint from, RemotePoint to, std::uint32_t i, std::uint32_t steps) {
  const double t = static_cast<double>(i) / static_cast<double>(steps);
  auto axis = [t](std::int32_t a, std::int32_t b) {
    return clamp_axis(static_cast<double>(a) + (static_cast<double>(b) - static_cast<double>(a)) * t);
  };
  return {axis(from.x, to.x), axis(from.y, to.y)};
}

namespace {

// The drag's points were projected on the screen the target listed when the call began,
// and the host spreads them over its screen as it is: on a screen that changed size since,
// they would land elsewhere than the agent aimed. A size nobody lists is not judged.
McpResult<void> check_screen_kept(const McpInputSession& session, const proto::records::RemoteTargetSummary& target,
                                  bool dirty) {
  const auto now = session.listed_size(target.id);
  const auto& was = target.resolution;
  // A width of 0 on either side counts as an unknown size and lets the drag go on. Height alone is
  // not tested for zero, but a change in it does count as a different size.
  if (!now || *now == was || now->first == 0 || was.first == 0) return {};
  return std::unexpected(
      McpStructuredError::make("SNAPSHOT_EPOCH_CHANGED",
                               "display resolution changed from " + std::to_string(was.first) + "x" +
                                   std::to_string(was.second) + " to " + std::to_string(now->first) + "x" +
                                   std::to_string(now->second) +
                                   " during the drag, which stopped there with its input released; re-capture screen",
                               false, dirty)
          .with_details(object{{"monitor_size", boost::json::array{now->first, now->second}}}));
}

}  // namespace

asio::awaitable<McpResult<std::uint64_t>> dispatch_drag_or_swipe_primitive(
    McpInputSession& session, McpInputPacer& pacer, const proto::records::RemoteTargetSummary& target,
    RemotePoint from, RemotePoint to, std::uint8_t button, std::uint64_t duration_ms) {
  const DragPlan plan = plan_drag(duration_ms);
  const bool by_touch = drives_by_touch(target);
  // Serves the press and every move. The button mask or the tracking id has to be repeated each
  // time: a move with mask 0 would drop the button, and another id would start a different
  // contact.
  auto step_packet = [&](RemotePoint p) {
    return by_touch ? touch(p, kSwipeTrackingId, kTouchPressure) : pointer(p, button);
  };
  // Comes before the first packet, so a screen that has already changed costs nothing and the
  // error is not dirty.
  if (auto kept = check_screen_kept(session, target, false); !kept) co_return std::unexpected(std::move(kept.error()));
  // The mouse is brought to the start with no button down; a touch contact simply begins there.
  if (!by_touch) {
    if (auto moved = session.send(pointer(from, 0)); !moved)
      co_return std::unexpected(McpStructuredError::from_backend_err(moved.error(), false));
  }
  if (auto leave = leave_to_press(pacer, false); !leave) co_return std::unexpected(std::move(leave.error()));
  if (auto pressed = send_after_press(session, step_packet(by_touch ? at_least_zero(from) : from)); !pressed)
    co_return std::unexpected(pressed.error());
  // Starts at 1 because the press already stands at `from`; the last round reaches `to`, so the
  // release does not jump.
  for (std::uint32_t i = 1; i <= plan.steps; ++i) {
    if (auto slept = co_await pace_input(pacer, milliseconds(plan.interval_ms), true); !slept)
      co_return std::unexpected(std::move(slept.error()));
    // This is where a pause stops the drag, since the sleep above returns success when one cuts it
    // short. The screen size is compared only if leave was given, and both refusals share the
    // release below.
    auto leave = pacer.may_press();
    if (leave) leave = check_screen_kept(session, target, true);
    if (!leave) {
      (void)session.release_held();
      // The pacer's refusal knows nothing of the press already made, so the flag is set here for
      // either cause.
      leave.error().dirty = true;
      co_return std::unexpected(std::move(leave.error()));
    }
    if (auto moved = send_after_press(session, step_packet(drag_point(from, to, i, plan.steps))); !moved)
      co_return std::unexpected(moved.error());
  }
  // Taken after the last move, leaving the release as the packet whose acknowledgement will count
  // as new. The release itself asks for no leave.
  const std::uint64_t c = ack_count(session);
  const TrpInputPacket release = by_touch ? touch(at_least_zero(to), -1, 0) : pointer(to, 0);
  if (auto released = send_after_press(session, release); !released) co_return std::unexpected(released.error());
  co_return c;
}

// An rtt of 5 ms gives 20 + 80 = 100 ms, 50 ms gives 100 + 80 = 180 ms, and 400 ms hits the cap at
// 670 + 80 = 750 ms. Widening before doubling keeps a huge rtt from wrapping round.
std::uint64_t ack_window_ms(std::uint32_t rtt_ms) {
  const std::uint64_t doubled = 2 * static_cast<std::uint64_t>(rtt_ms);
  return std::min<std::uint64_t>(std::max<std::uint64_t>(doubled, 20), 670) + 80;
}

asio::awaitable<McpResult<McpInputAck>> await_optional_input_ack(McpInputSession& session, McpInputPacer& pacer,
                                                                 McpInputClock::time_point start,
                                                                 std::uint64_t baseline) {
  // The window opens when the wait begins, whereas the reported elapsed time runs from the
  // caller's `start`, usually taken before the packets were sent.
  const auto until = pacer.now() + milliseconds(ack_window_ms(session.setup_rtt_ms()));
  auto elapsed = [&] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(pacer.now() - start).count());
  };
  // An acknowledgement ends the poll's sleep at once.
  Notifier::Subscription acks;
  // Without a waker the loop still works, looking again every 8 ms.
  if (auto waker = pacer.waker()) acks = session.watch_acks(waker);
  bool paused = false;
  for (;;) {
    if (pacer.now() >= until) break;
    // The counter decides what is new, so an acknowledgement left over from earlier input is
    // ignored. Just the newest one is examined, even if several arrived since the last look.
    if (const auto [count, ack] = session.latest_ack(); ack && count > baseline) {
      switch (ack->status) {
        case wire::InputAckStatus::Applied:
          co_return McpInputAck{IdemDeliveryState::Acked, elapsed()};
        case wire::InputAckStatus::Paused:
          co_return std::unexpected(
              McpStructuredError::make("AGENT_SHIELD_PAUSED", "remote host paused input injection", false, false));
        case wire::InputAckStatus::Rejected:
          co_return std::unexpected(McpStructuredError::make(
              "PERM_ELEVATED_BLOCKED",
              "remote OS blocked input injection (UAC secure desktop or missing accessibility permission)", false,
              false));
        default:
          co_return McpInputAck{IdemDeliveryState::NotDelivered, elapsed()};
      }
    }
    // A pause stops the wait after one more look: the input went out unconfirmed.
    if (paused) break;
    const Woke woke = co_await pacer.sleep_until(std::min(pacer.now() + kAckPoll, until));
    // Dirty because the input being waited for has already been sent.
    if (woke == Woke::deadline) co_return std::unexpected(deadline_error(true));
    // An acknowledgement also wakes the sleep as Woke::human, so the wake-up alone proves no
    // pause. If leave is still given, `paused` stays false and the next round finds the new
    // counter value.
    paused = woke == Woke::human && !pacer.may_press();
  }
  // Silence is not an error: the packets went out, but the host confirmed nothing.
  co_return McpInputAck{IdemDeliveryState::Delivered, elapsed()};
}

McpResult<void> send_hid_chord_packets(McpInputSession& session, std::uint8_t modifier_mask, std::uint16_t usage) {
  // Skipped when the key is itself in the modifier range 0xE0 to 0xE7, which would otherwise be
  // pressed twice. Mask 0x05 with usage 0x04 sends E0 down, E2 down, 04 down, 04 up, E2 up, E0 up.
  const bool modifier_phase = modifier_mask != 0 && (usage < 0xE0 || usage > 0xE7);
  auto key = [&](std::uint16_t u, std::uint8_t mods, bool pressed) {
    // A step that fails has already asked the session to release everything held, so the early
    // returns below need no clean-up of their own.
    return send_after_press(session, {TrpInputPacket::HidKey{u, mods, 0, pressed}});
  };
  if (modifier_phase) {
    for (int i = 0; i < 8; ++i) {
      if ((modifier_mask >> i) & 1) TRY_VOID(key(static_cast<std::uint16_t>(0xE0 + i), modifier_mask, true));
    }
  }
  TRY_VOID(key(usage, modifier_mask, true));
  TRY_VOID(key(usage, modifier_mask, false));
  if (modifier_phase) {
    for (int i = 7; i >= 0; --i) {
      if ((modifier_mask >> i) & 1) TRY_VOID(key(static_cast<std::uint16_t>(0xE0 + i), 0, false));
    }
  }
  return {};
}

bool is_unsupported_key_combo_error(std::string_view text) {
  if (has_leading_error_code(text, "CAPABILITY_UNSUPPORTED")) return true;
  // The older wording is compared in lower case with its trailing space: "Unsupported key" and
  // "host: Unsupported key" match, while "PLATFORM_CAP_UNSUPPORTED: key" does not.
  const std::string t = ascii_lower(trim_white_space(text));
  return t.starts_with("unsupported ") || t.find(": unsupported ") != std::string::npos;
}

asio::awaitable<McpResult<McpKeyOutcome>> dispatch_parsed_key_chord(McpInputSession& session, McpInputPacer& pacer,
                                                                   std::string_view target_id, std::string_view key,
                                                                   std::span<const std::string> modifiers) {
  auto parsed = proto::key_chord::parse_key_chord(key, modifiers);
  if (!parsed) co_return std::unexpected(invalid_argument(parsed.error()));
  // A named action has no key usage to send, so the host's answer is final here, even when it says
  // unsupported.
  if (const auto* named = std::get_if<proto::key_chord::NamedAction>(&*parsed)) {
    co_return key_combo_answer(
        pacer, co_await session.key_combo(std::string(target_id), std::string(named->name), key_combo_limit(pacer)));
  }
  const auto& chord = std::get<proto::key_chord::HidChord>(*parsed);
  auto reply = co_await session.key_combo(std::string(target_id), chord.canonical, key_combo_limit(pacer));
  // Falls back only on a clear "unsupported". After any other failure, such as a timeout, the host
  // may already have pressed the chord, and sending it again could press it twice.
  if (reply || !is_unsupported_key_combo_error(reply.error())) co_return key_combo_answer(pacer, std::move(reply));
  // Not dirty: the host declined the chord and no packet has been sent yet.
  if (pacer_past_deadline(pacer)) co_return std::unexpected(deadline_error(false));
  // Asked again because the human may have paused the host while the request was in flight.
  if (auto leave = pacer.may_press(); !leave) co_return std::unexpected(std::move(leave.error()));
  // Taken before the packets, so an acknowledgement arriving while they are being sent still
  // counts as newer.
  const std::uint64_t baseline = ack_count(session);
  const auto start = pacer.now();
  if (auto sent = send_hid_chord_packets(session, chord.modifier_bits, chord.hid_usage); !sent)
    co_return std::unexpected(std::move(sent.error()));
  auto ack = co_await await_optional_input_ack(session, pacer, start, baseline);
  if (!ack) co_return std::unexpected(std::move(ack.error()));
  co_return McpKeyOutcome{"hid_fallback:" + chord.canonical, ack->confirmation};
}

McpResult<void> check_clipboard_text(std::string_view key, std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return {};
  return std::unexpected(invalid_argument("'" + std::string(key) +
                                          "' must not contain NUL characters: the clipboard holds plain text"));
}

asio::awaitable<McpResult<std::pair<object, IdemDeliveryState>>> execute_clipboard_paste(
    McpInputSession& session, McpInputPacer& pacer, const proto::records::RemoteTargetSummary& target,
    const McpPasteRequest& request) {
  // Every check from here to the shortcut lookup runs before the first request, so a rejected call
  // leaves the clipboard untouched and its error is not dirty.
  if (!target.capabilities.transfer.clipboard_sync) {
    co_return std::unexpected(McpStructuredError::make(
        "CAPABILITY_UNSUPPORTED",
        "target does not support system clipboard sync; use tavo_keyboard_type with method='unicode'", false, false));
  }
  if (auto plain = check_clipboard_text("text", request.text); !plain) {
    co_return std::unexpected(std::move(plain.error()));
  }
  auto text = convert_line_endings(request.text, request.line_ending);
  if (!text) {
    co_return std::unexpected(
        invalid_argument("line_ending must be 'preserve', 'lf', or 'crlf', got '" + request.line_ending + "'"));
  }
  // Measured after conversion, which can grow the text: 40,000 bare "\n" become 80,000 bytes as
  // "crlf" and are refused.
  if (text->size() > kMaxPasteBytes) {
    co_return std::unexpected(McpStructuredError::make(
        "MESSAGE_TOO_LARGE", "paste text exceeds 64 KiB clipboard limit; use tavo_fs_write_text for larger payloads",
        false, false));
  }
  const auto shortcut = paste_shortcut(request.shortcut, target.capabilities.node_kind);
  if (!shortcut) {
    co_return std::unexpected(invalid_argument(
        "shortcut must be 'auto', 'ctrl_v', 'cmd_v', 'shift_insert', or 'ctrl_shift_v', got '" + request.shortcut +
        "'"));
  }
  // Has to be counted now, as the text is moved into the clipboard request below.
  const std::size_t chars = count_chars(*text);
  std::optional<std::string> saved;
  if (request.restore_clipboard) {
    // A failed read does not stop the paste; `saved` stays empty, nothing is written back, and the
    // result says restored_clipboard false.
    if (auto earlier = co_await session.get_clipboard(target.id)) saved = std::move(*earlier);
  }
  if (auto set = co_await session.set_clipboard(target.id, std::move(*text)); !set)
    co_return std::unexpected(McpStructuredError::from_backend_err(set.error(), true));

  // From here on the pasted text is on the clipboard: every ending puts the saved one back.
  auto restore = [&]() -> asio::awaitable<bool> {
    if (!saved) co_return false;
    (void)co_await pace_input(pacer, kBeforeRestore, true);
    co_return static_cast<bool>(co_await session.set_clipboard(target.id, std::move(*saved)));
  };
  auto press = [&](std::string_view chord, McpInputClock::duration before) -> asio::awaitable<McpResult<McpKeyOutcome>> {
    if (before > McpInputClock::duration::zero()) {
      if (auto slept = co_await pace_input(pacer, before, true); !slept) co_return std::unexpected(std::move(slept.error()));
    }
    // Passes true although no key was pressed yet: the clipboard has already changed, so a refusal
    // has to be dirty.
    if (auto leave = leave_to_press(pacer, true); !leave) co_return std::unexpected(std::move(leave.error()));
    co_return co_await dispatch_parsed_key_chord(session, pacer, target.id, chord, {});
  };
  auto pasted = co_await press(shortcut->chord, milliseconds(request.sync_delay_ms));
  // Enter is sent only after a successful shortcut, so it cannot submit a field the text never
  // reached. Its failure fails the whole paste, and its success replaces the shortcut's
  // confirmation.
  if (pasted && request.press_enter) {
    auto entered = co_await press("enter", kBeforeEnter);
    if (!entered) pasted = std::unexpected(std::move(entered.error()));
    else pasted->confirmation = entered->confirmation;
  }
  // Runs before the outcome is looked at; returning the error first would leave the pasted text on
  // the clipboard.
  const bool restored = co_await restore();
  if (!pasted) co_return std::unexpected(std::move(pasted.error()));
  // Reports the shortcut actually used, so "auto" on a macOS desktop shows as "cmd_v".
  object result{{"ok", true},
                {"chars_pasted", chars},
                {"shortcut", shortcut->name},
                {"sync_delay_ms", request.sync_delay_ms},
                {"restored_clipboard", restored},
                {"pressed_enter", request.press_enter},
                {"confirmation", idem_state_json_text(pasted->confirmation)}};
  co_return std::pair{std::move(result), pasted->confirmation};
}

}  // namespace tavo::remote::mcp_core
