/*
 * Compares the host's current targets, cursor shape, audio and clipboard with what was last sent,
 * and queues what is new. Most of it goes straight to the control queue on the session's strand;
 * clipboard text is read by a separate job and comes back through the event queue. Terminal events
 * take their own way in, through push_pty_event.
 */
#include "remote/server/session_pushes.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <type_traits>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/runtime.hpp"
#include "proto/wire/terminal.hpp"
#include "remote/server/media_pump.hpp"

namespace tavo::remote::server {
namespace {

using namespace std::chrono_literals;
namespace msg = proto::messages;
namespace wire = proto::wire;
using Ctrl = ServerCtrlOutbound;

constexpr auto kClipboardEvery = 1200ms;
// A longer audio backlog waits for the next pass, even when the budget still has room.
constexpr int kAudioFramesPerPass = 6;
// Longer text is skipped without being remembered as the last one.
constexpr std::size_t kMaxClipboardText = 262'144;

}  // namespace

void SessionPushes::pass(HostSessionState& state, MediaPump* pump, const OutboundBudget& budget, SteadyTime now) {
  const std::uint64_t epoch = state.services.frames->targets_topology_epoch();
  if (epoch != targets_epoch_) {
    // Stored before the list is read: a topology change in between shows up as yet another epoch
    // on the next pass instead of being missed.
    targets_epoch_ = epoch;
    auto targets = state.services.targets->list_targets();
    if (state.stream.target) {
      const bool listed = std::any_of(targets.begin(), targets.end(),
                                      [&](const auto& t) { return t.id == *state.stream.target; });
      if (!listed) {
        state.stream.target = targets.empty() ? std::nullopt : std::optional(targets.front().id);
        // Forgotten so that the new target's shape is sent even if it equals the old one's.
        last_cursor_.reset();
      }
    }
    // Runs on each topology change, also when the watched target stayed the same, and with no
    // target once the list is empty.
    if (pump) pump->retarget(state.stream.target, now);
    (void)queue_message(*state.control, msg::evt::TargetsSnapshot{std::move(targets)}, std::nullopt);
  }
  if (!state.stream.target) return;
  const std::string& target = *state.stream.target;
  if (auto shape = state.services.frames->latest_cursor_shape(target); shape && shape != last_cursor_) {
    const auto bytes = wire::CursorShapeSync::encode(*shape);
    state.control->push(Ctrl{Ctrl::Binary{{bytes.begin(), bytes.end()}}});
    last_cursor_ = shape;
  }
  for (int i = 0; i < kAudioFramesPerPass && !budget.full(); ++i) {
    AudioPoll a = state.services.frames->next_audio_frame(target, audio_seq_);
    // Taken over even when no packet came, so the next poll starts where this one was told to.
    audio_seq_ = a.seq;
    if (!a.packet) break;
    state.control->push(Ctrl{Ctrl::Audio{std::move(a.packet)}});
  }
  if (state.clipboard.automatic && now - last_clipboard_check_ >= kClipboardEvery) {
    // Stamped even if the previous read is still running; the next try then comes a full interval
    // later.
    last_clipboard_check_ = now;
    start_clipboard_watcher(state, target);
  }
}

void SessionPushes::start_clipboard_watcher(HostSessionState& state, const std::string& target) {
  if (clipboard_running_->exchange(true)) return;  // one watcher at a time
  // Captures its own copies and handles, never this or the session state, so the job can finish
  // after the session is gone.
  auto work = [backend = state.services.clipboard, target, last = state.clipboard.last, events = state.events,
               running = clipboard_running_] {
    auto text = backend->get_clipboard(target);
    if (text && !text->empty() && text->size() <= kMaxClipboardText) {
      bool changed = false;
      {
        // Compare and store happen under one lock, so two users of the shared text cannot both
        // take the same text for new. The event is pushed after the lock is released.
        std::lock_guard lock(last->mu);
        if (last->text != *text) {
          last->text = *text;
          changed = true;
        }
      }
      if (changed) {
        EventBatch batch;
        batch.messages.emplace_back(msg::evt::ClipboardData{target, std::move(*text)});
        events->push(std::move(batch));
      }
    }
    running->store(false);
  };
  if (Runtime* rt = Runtime::current()) {
    asio::post(rt->blocking_pool(), std::move(work));
  } else {
    // Without a runtime the read runs right here, and the pass waits for it.
    work();
  }
}

void SessionPushes::push_pty_event(HostSessionState& state, PtyOutboundEvent ev) {
  std::visit(
      [&state](auto&& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, PtyOutboundEvent::Output>) {
          // Sized for header and payload, then cut to the length the encoder reports; output that
          // fails to encode is not sent.
          std::vector<std::uint8_t> packet(wire::TermData::kHeaderSize + e.bytes.size());
          if (auto n = wire::encode_term_data(e.term_num, e.offset, e.bytes, packet)) {
            packet.resize(*n);
            state.control->push(Ctrl{Ctrl::Binary{std::move(packet)}});
          }
        } else if constexpr (std::is_same_v<T, PtyOutboundEvent::Clipboard>) {
          (void)queue_message(*state.control, msg::evt::ClipboardData{std::move(e.target), std::move(e.text)}, std::nullopt);
        } else if constexpr (std::is_same_v<T, PtyOutboundEvent::Metadata>) {
          (void)queue_message(*state.control, msg::evt::TerminalsSnapshot{"host", std::move(e.sessions)}, std::nullopt);
        } else {
          (void)queue_message(*state.control, msg::evt::TerminalExited{"host", std::move(e.term_id), e.term_num, e.exit_code, std::move(e.reason)}, std::nullopt);
        }
      },
      std::move(ev.value));
}

}  // namespace tavo::remote::server
