#pragma once
// What a host session sends its controller unasked: the targets when they change, the
// watched target's cursor shape, audio, the clipboard's text when it changes, and what
// the host's terminals say. Touched on the session's strand only (the clipboard is read on
// the blocking pool, one read at a time).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/outbound_budget.hpp"
#include "proto/wire/cursor.hpp"
#include "remote/server/session_state.hpp"

namespace tavo::remote::server {

class MediaPump;

class SessionPushes {
 public:
  /// `targets_epoch`: the targets' topology when the session started; a later change is
  /// pushed.
  explicit SessionPushes(std::uint64_t targets_epoch = 0) : targets_epoch_(targets_epoch) {}

  /// One pass of an authenticated session: the targets when their topology changed (a
  /// watched target that went away gives way to the first one, and `pump` follows), the
  /// cursor's shape when it changed, audio while `budget` has room, and a clipboard read
  /// every 1.2 s while the clipboard is automatic.
  void pass(HostSessionState& state, MediaPump* pump, const OutboundBudget& budget, SteadyTime now);
  /// The next pass sends the cursor's shape again (the stream changed).
  void resend_cursor() { last_cursor_.reset(); }
  /// A terminal's output, clipboard, list or exit, as the controller reads it.
  static void push_pty_event(HostSessionState& state, PtyOutboundEvent ev);

 private:
  void start_clipboard_watcher(HostSessionState& state, const std::string& target);

  std::uint64_t targets_epoch_ = 0;
  std::optional<proto::wire::CursorShapeSync> last_cursor_;
  std::uint32_t audio_seq_ = 0;
  SteadyTime last_clipboard_check_{};
  std::shared_ptr<std::atomic<bool>> clipboard_running_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tavo::remote::server
