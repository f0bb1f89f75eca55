#pragma once
// Sending the user's input to the host of one session: at once, over the fast path when
// it takes the datagram and over the ordered outbound queue otherwise. Key and text
// records always take the queue, so they keep their order. The session remembers which
// buttons, modifiers and touch contacts are down, so that one call releases them all: the
// user's sends raise three flags; the agent's path records exactly what it pressed.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "proto/wire/input.hpp"
#include "remote/frame_ws/client_media.hpp"

namespace tavo::remote::frame_ws {

using proto::wire::TrpInputPacket;

/// What the session holds down on the host. Any thread.
struct HeldInputs {
  std::atomic<bool> touch{false};
  std::atomic<bool> mouse_buttons{false};
  std::atomic<bool> modifiers{false};

  /// What send_recorded_input sent pressed and has not sent released since.
  struct Record {
    std::uint8_t buttons = 0;                             // mouse button mask
    std::vector<std::uint16_t> usages;                    // HID usages, in press order
    std::vector<proto::wire::TouchSlotCommand> contacts;  // one per slot, its last position

    bool empty() const { return buttons == 0 && usages.empty() && contacts.empty(); }
  };
  /// Notes what `packet`, just sent, pressed or released.
  void note_sent(const TrpInputPacket& packet);
  Record record() const;
  /// The record, leaving it empty.
  Record take_record();
  /// Adds back what a release could not send (what was pressed since stays).
  void keep_unreleased(const Record& unreleased);

 private:
  mutable std::mutex mu_;
  Record record_;
};

/// Errors: "remote peer disconnected" (not connected), "remote send channel closed".
Result<void> send_input_now(MediaLink& link, const TrpInputPacket& packet);
/// send_input_now, then what the packet pressed or released is noted in `held`'s record
/// (nothing is noted when it was not sent).
Result<void> send_recorded_input(MediaLink& link, HeldInputs& held, const TrpInputPacket& packet);

Result<void> send_multitouch(MediaLink& link, HeldInputs& held,
                             std::vector<proto::wire::TouchSlotCommand> slots, bool normalized);
Result<void> send_pointer_mouse(MediaLink& link, HeldInputs& held, bool relative,
                                std::uint8_t buttons, std::int32_t x, std::int32_t y);
Result<void> send_wheel_scroll(MediaLink& link, bool line_units, float dx, float dy);
Result<void> send_gamepad(MediaLink& link, const TrpInputPacket::Gamepad& state);
Result<void> send_nav_action(MediaLink& link, proto::wire::NavActionCode action);

/// Queue only, whether connected or not. Error: "remote connection closed".
Result<void> send_hid_key_with_locks(MediaLink& link, HeldInputs& held, std::uint16_t usage,
                                     bool pressed, std::uint8_t modifiers, std::uint8_t lock_flags);
/// Queue only; empty text sends nothing. Text longer than one record leaves in several
/// records, each cut at a character boundary. Error: "remote connection closed".
Result<void> send_text_commit(MediaLink& link, std::string_view text);

/// Releases what was held: the pointer buttons, the keys (the recorded ones, latest first,
/// then the eight modifiers for the flag), the touch contacts (the recorded slots at their
/// last positions and, for the flag, slots 0..9) in one lift, in that order. Each flag and
/// the record are taken once; what a failed send was to release stays recorded for the
/// next release. True when every release packet was queued (also when nothing was held);
/// a failed send does not stop the others.
bool release_held_inputs_now(MediaLink& link, HeldInputs& held);

}  // namespace tavo::remote::frame_ws
