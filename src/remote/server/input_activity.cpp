#include "remote/server/input_activity.hpp"

#include <variant>

namespace tavo::remote::server {

InputActivity classify_trp_input_activity(const proto::wire::TrpInputPacket& packet) {
  using P = proto::wire::TrpInputPacket;
  return std::visit(
      [](const auto& v) -> InputActivity {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, P::Multitouch>) return {"touch_control", false};
        else if constexpr (std::is_same_v<T, P::HidKey>) return {"keyboard_input", true};
        else if constexpr (std::is_same_v<T, P::Nav>) return {"system_nav", true};
        else if constexpr (std::is_same_v<T, P::Text>) return {"keyboard_input", true};
        else if constexpr (std::is_same_v<T, P::Gamepad>) return {"gamepad_input", false};
        else if constexpr (std::is_same_v<T, P::Pointer>)
          return v.buttons != 0 ? InputActivity{"mouse_click", true} : InputActivity{"mouse_move", false};
        else if constexpr (std::is_same_v<T, P::Wheel>) return {"mouse_scroll", false};
        else return {"keyboard_input", true};  // release held keys
      },
      packet.value);
}

}  // namespace tavo::remote::server
