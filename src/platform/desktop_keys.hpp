#pragma once
// USB HID keyboard-page usages (page 0x07) as the key codes of the desktop systems a
// host may run on. No code for a usage the maps do not list.

#include <cstdint>
#include <optional>

namespace tavo::platform::desktop {

/// The Windows virtual-key code of `usage`.
std::optional<std::uint16_t> hid_usage_to_windows_vk(std::uint16_t usage);
/// The macOS virtual key code of `usage`.
std::optional<std::uint16_t> hid_usage_to_macos_keycode(std::uint16_t usage);

}  // namespace tavo::platform::desktop
