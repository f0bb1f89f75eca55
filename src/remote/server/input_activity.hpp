#pragma once
// Names an input packet for the host's activity log, and says whether the label is worth
// reporting at once (a key, a click) or only now and then (a move, a touch).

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

}  // namespace tavo::remote::server
