#include "app/desktop/desktop_layer.hpp"

#include <algorithm>
#include <variant>

#include "json/read_record.hpp"
#include "json/writer.hpp"
#include "proto/key_chord/key_chord.hpp"

namespace tavo::app::desktop {
namespace {

std::uint32_t normalise(std::uint32_t v, std::uint32_t side) {
  const std::uint64_t extent = std::max<std::uint64_t>(side > 0 ? side - 1 : 0, 1);
  return static_cast<std::uint32_t>(std::uint64_t{v} * 65535 / extent);
}

bool active(const proto::wire::TouchSlotCommand& t) { return t.tracking_id >= 0 && t.pressure != 0; }

}  // namespace

std::optional<DesktopPointerPacket> translate_desktop_multitouch_packet(
    const DesktopMonitorInfo& monitor, DesktopInputState& state, bool normalized,
    std::span<const proto::wire::TouchSlotCommand> slots) {
  auto at = [&](const proto::wire::TouchSlotCommand& t) {
    if (normalized) return std::pair{t.x, t.y};
    return std::pair{normalise(t.x, monitor.width), normalise(t.y, monitor.height)};
  };
  const std::uint8_t released = state.buttons & ~std::uint8_t{1};
  if (auto first = std::find_if(slots.begin(), slots.end(), active); first != slots.end()) {
    state.touch_contact = true;
    auto [x, y] = at(*first);
    return DesktopPointerPacket{x, y, static_cast<std::uint8_t>(state.buttons | 1u), false};
  }
  if (!state.touch_contact) return std::nullopt;
  state.touch_contact = false;
  if (slots.size() == 1) {
    const auto& t = slots.front();
    if (t.x != 0 || t.y != 0 || t.tracking_id >= 0) {
      auto [x, y] = at(t);
      return DesktopPointerPacket{x, y, released, false};
    }
  }
  return DesktopPointerPacket{0, 0, released, true};
}

Result<void> dispatch_input(DesktopInputState& state, const proto::wire::TrpInputPacket& packet) {
  if (std::holds_alternative<proto::wire::TrpInputPacket::ReleaseHeld>(packet.value)) {
    state = DesktopInputState{};
    return {};
  }
  return fail("CAPABILITY_UNSUPPORTED: desktop GUI input injection is unavailable on this target");
}

Result<std::string> send_key_combo(std::string_view chord) {
  auto parsed = proto::key_chord::parse_key_chord(chord, {});
  if (!parsed) return fail("INVALID_ARGUMENT: " + parsed.error());
  if (auto* named = std::get_if<proto::key_chord::NamedAction>(&*parsed); named && named->name == "release_all_modifiers") {
    return std::string("released all modifiers");
  }
  return fail("CAPABILITY_UNSUPPORTED: desktop_key_combo_unsupported");
}

Result<void> inspect_ui_tree() {
  return fail("CAPABILITY_UNSUPPORTED: semantic UI tree is not exposed on this desktop environment");
}

DesktopPermissionStatus permission_status() { return DesktopPermissionStatus{false, "ios", false, false, false, false}; }

std::string write_desktop_permission_status(const DesktopPermissionStatus& status) {
  std::string out;
  json::write_record_text(out, status);
  return out;
}

Result<std::string> create_virtual_display() {
  return fail("CAPABILITY_UNSUPPORTED: virtual displays are unavailable on this target");
}

Result<remote::server::DisplayModes> list_monitor_display_modes(const DesktopMonitorInfo& m) {
  return remote::server::DisplayModes{m.width, m.height, m.width, m.height,
                                      {proto::records::DisplayResolutionOption{m.width, m.height, true}}};
}

Result<void> set_monitor_display_resolution(const DesktopMonitorInfo&, std::uint32_t, std::uint32_t) {
  return fail("当前系统暂不支持远程切换物理屏幕分辨率");
}

Result<DesktopMonitorInfo> read_desktop_monitor_info(std::string_view json_text) {
  return json::read_json<DesktopMonitorInfo>(json_text);
}

}  // namespace tavo::app::desktop
