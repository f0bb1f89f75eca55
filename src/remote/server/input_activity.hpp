#pragma once
// Names an input packet for the host's activity log, and says whether the label is worth
// reporting at once (a key, a click) or only now and then (a move, a touch).

#include <cstdint>
#include <string_view>

#include "proto/wire/input.hpp"

namespace tavo::remote::server {

struct InputActivity {
  std::string_view label;
  bool immediate = false;
};

/// "touch_control", "keyboard_input", "system_nav", "gamepad_input", "mouse_click" (a
/// pointer packet with a button down), "mouse_move", "mouse_scroll".
InputActivity classify_trp_input_activity(const proto::wire::TrpInputPacket& packet);

/// The number of the next input acknowledgement: 1 after 4,294,967,295, never 0.
constexpr std::uint32_t next_input_ack_seq(std::uint32_t current) {
  return current == UINT32_MAX ? 1 : current + 1;
}

}  // namespace tavo::remote::server
