#pragma once
// The desktop input and display layer of a desktop host: the held-input state, touch
// input folded into one mouse pointer, and the input, key-combination, UI-tree,
// permission and display operations. This build injects nothing and changes no display:
// each operation gives the fixed answer documented below.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "base/result.hpp"
#include "json/fields.hpp"
#include "platform/desktop_display.hpp"
#include "proto/wire/input.hpp"
#include "remote/server/backend.hpp"

namespace tavo::app::desktop {

using platform::desktop::DesktopMonitorInfo;

/// The injector's held state, kept by its owner under a lock.
struct DesktopInputState {
  std::uint8_t buttons = 0;       // bit 0: primary button
  std::uint8_t held_modifiers = 0;
  bool touch_contact = false;     // a translated touch holds the primary button down
};

/// One absolute mouse packet made from touch input.
struct DesktopPointerPacket {
  std::uint32_t x = 0;  // normalised 0..65535
  std::uint32_t y = 0;
  std::uint8_t buttons = 0;
  bool position_absent = false;  // a release with no known position

  friend bool operator==(const DesktopPointerPacket&, const DesktopPointerPacket&) = default;
};

/// Folds a multitouch packet into the primary mouse button: the first active contact
/// (tracking id >= 0, pressure != 0) presses at its position; the packet after the last
/// contact lifts releases, at the lifted contact's position when it is the only one.
/// `normalized`: the slots carry 0..65535 positions already, else monitor pixels. Only
/// the state's touch flag changes.
std::optional<DesktopPointerPacket> translate_desktop_multitouch_packet(
    const DesktopMonitorInfo& monitor, DesktopInputState& state, bool normalized,
    std::span<const proto::wire::TouchSlotCommand> slots);

/// A release-all packet clears the held state and succeeds; anything else fails with
/// "CAPABILITY_UNSUPPORTED: ..." (no injection here).
Result<void> dispatch_input(DesktopInputState& state, const proto::wire::TrpInputPacket& packet);

/// Parses `chord`; "release_all_modifiers" succeeds, any other valid chord is refused.
Result<std::string> send_key_combo(std::string_view chord);

/// Always the refusal: no semantic UI tree here.
Result<void> inspect_ui_tree();

struct DesktopPermissionStatus {
  bool supported = false;
  std::string platform;
  bool screen_capture_granted = false;
  bool input_control_granted = false;
  bool is_elevated = false;
  bool firewall_ready = false;
};

DesktopPermissionStatus permission_status();
std::string write_desktop_permission_status(const DesktopPermissionStatus& status);

Result<std::string> create_virtual_display();
/// The monitor's own size as the current, native and only mode.
Result<remote::server::DisplayModes> list_monitor_display_modes(const DesktopMonitorInfo& monitor);
Result<void> set_monitor_display_resolution(const DesktopMonitorInfo& monitor, std::uint32_t width,
                                            std::uint32_t height);

/// Reads a monitor from JSON (object or array form); errors name "struct DesktopMonitorInfo".
Result<DesktopMonitorInfo> read_desktop_monitor_info(std::string_view json_text);

}  // namespace tavo::app::desktop

namespace tavo::json {

template <>
inline constexpr auto record_fields<platform::desktop::DesktopMonitorInfo> = FieldTable{
    required("id", &platform::desktop::DesktopMonitorInfo::id),
    defaulted("name", &platform::desktop::DesktopMonitorInfo::name),
    required("handle", &platform::desktop::DesktopMonitorInfo::handle),
    required("width", &platform::desktop::DesktopMonitorInfo::width),
    required("height", &platform::desktop::DesktopMonitorInfo::height),
    defaulted("x", &platform::desktop::DesktopMonitorInfo::x),
    defaulted("y", &platform::desktop::DesktopMonitorInfo::y),
    defaulted("rotation", &platform::desktop::DesktopMonitorInfo::rotation),
    defaulted("primary", &platform::desktop::DesktopMonitorInfo::primary),
    defaulted("is_virtual", &platform::desktop::DesktopMonitorInfo::is_virtual),
};
template <>
inline constexpr std::string_view record_name<platform::desktop::DesktopMonitorInfo> = "DesktopMonitorInfo";

template <>
inline constexpr auto record_fields<app::desktop::DesktopPermissionStatus> = FieldTable{
    required("supported", &app::desktop::DesktopPermissionStatus::supported),
    required("platform", &app::desktop::DesktopPermissionStatus::platform),
    required("screen_capture_granted", &app::desktop::DesktopPermissionStatus::screen_capture_granted),
    required("input_control_granted", &app::desktop::DesktopPermissionStatus::input_control_granted),
    required("is_elevated", &app::desktop::DesktopPermissionStatus::is_elevated),
    required("firewall_ready", &app::desktop::DesktopPermissionStatus::firewall_ready),
};
template <>
inline constexpr std::string_view record_name<app::desktop::DesktopPermissionStatus> = "DesktopPermissionStatus";

}  // namespace tavo::json
