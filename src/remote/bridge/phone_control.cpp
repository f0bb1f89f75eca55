#include "remote/bridge/phone_control.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "remote/client/trp_remote_client.hpp"
#include "remote/frame_ws/frame_store.hpp"
#include "remote/frame_ws/input_send.hpp"

namespace tavo::remote::bridge {

using core::CoreResult;
using core::ErrorKind;
using core::TavoError;
using proto::wire::NavActionCode;
using proto::wire::TrpInputPacket;

namespace {

constexpr std::uint32_t kMinSide = 320;
constexpr std::uint32_t kMaxFps = 144;

struct KeyAction {
  std::string_view key;
  NavActionCode action;
};
constexpr std::array<KeyAction, 10> kKeyActions{{
    {"GoBack", NavActionCode::Back},
    {"Escape", NavActionCode::Back},
    {"BrowserBack", NavActionCode::Back},
    {"Home", NavActionCode::Home},
    {"GoHome", NavActionCode::Home},
    {"Recent", NavActionCode::Recents},
    {"Overview", NavActionCode::Recents},
    {"AppSwitch", NavActionCode::Recents},
    {"AudioVolumeUp", NavActionCode::VolUp},
    {"AudioVolumeDown", NavActionCode::VolDown},
}};

std::unexpected<TavoError> backend_error(std::string text) {
  return core::fail(TavoError::with_text(ErrorKind::qemu_backend, std::move(text)));
}

proto::wire::TouchSlotCommand to_wire(const core::TouchSlotCommand& c) {
  return {c.slot, c.tracking_id, c.x, c.y, c.pressure};
}

core::VmFrameMeta meta_of(const frame_ws::RemoteRgbaFrame& f) { return {f.width, f.height, f.seq}; }

}  // namespace

core::VmConfig build_phone_shadow_vm_config(core::VmId id, std::string name, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t fps) {
  core::VmConfig c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.cores = 4;
  c.memory_mb = 2048;
  c.resolution = {std::max(width, kMinSide), std::max(height, kMinSide)};
  c.refresh_rate = std::clamp(fps, 1u, kMaxFps);
  c.image = {core::ImageSelection::Strategy::pure_aosp, 35};
  c.root_enabled = false;
  c.stable_serial = std::nullopt;
  c.window_mode = core::WindowMode::automatic;
  c.push_dex_readonly = true;
  c.root_mode = core::RootMode::su_only;
  return c;
}

std::optional<NavActionCode> phone_nav_action_for_key(std::string_view key) {
  for (const auto& k : kKeyActions) {
    if (k.key == key) return k.action;
  }
  return std::nullopt;
}

CoreResult<void> RemotePhoneVmControl::send_input(const TrpInputPacket& packet) {
  if (auto sent = frame_ws::send_input_now(*client_, packet); !sent) return backend_error(sent.error());
  return {};
}

CoreResult<void> RemotePhoneVmControl::send_touch(std::uint32_t x, std::uint32_t y, std::uint16_t pressure) {
  const std::int32_t tracking = pressure == 0 ? -1 : 0;
  std::vector<proto::wire::TouchSlotCommand> slots{{0, tracking, x, y, pressure}};
  if (auto sent = frame_ws::send_multitouch(*client_, client_->held_inputs(), std::move(slots), false); !sent) {
    return backend_error(sent.error());
  }
  return {};
}

CoreResult<void> RemotePhoneVmControl::send_multitouch_batch(const std::vector<core::TouchSlotCommand>& commands) {
  std::vector<proto::wire::TouchSlotCommand> slots;
  slots.reserve(commands.size());
  for (const auto& c : commands) slots.push_back(to_wire(c));
  if (auto sent = frame_ws::send_multitouch(*client_, client_->held_inputs(), std::move(slots), false); !sent) {
    return backend_error(sent.error());
  }
  return {};
}

CoreResult<void> RemotePhoneVmControl::send_key(std::string_view key, bool pressed) {
  if (pressed) return {};
  const auto action = phone_nav_action_for_key(key);
  if (!action) return {};
  return send_input(TrpInputPacket{TrpInputPacket::Nav{*action}});
}

CoreResult<void> RemotePhoneVmControl::set_rotation(double /*rotation*/) {
  return send_input(TrpInputPacket{TrpInputPacket::Nav{NavActionCode::Rotate}});
}

CoreResult<void> RemotePhoneVmControl::set_balloon(std::uint64_t /*bytes*/) {
  return core::fail(TavoError::invalid_config(
      "virtio-balloon memory reclamation is not supported on physical tavo-remote devices"));
}

CoreResult<void> RemotePhoneVmControl::set_network_link(bool /*up*/) {
  return core::fail(TavoError::invalid_config(
      "QMP virtual NIC link toggle is not supported on physical tavo-remote devices"));
}

std::optional<core::VmFrame> RemotePhoneVmControl::latest_frame() const {
  auto f = client_->media().frame_store()->latest();
  if (!f) return std::nullopt;
  core::VmFrame out{meta_of(*f), {}};
  if (f->rgba) out.bytes = *f->rgba;
  return out;
}

std::optional<core::VmSharedFrame> RemotePhoneVmControl::latest_frame_shared() const {
  auto f = client_->media().frame_store()->latest();
  if (!f) return std::nullopt;
  return core::VmSharedFrame{meta_of(*f), f->rgba};
}

std::optional<std::vector<std::uint8_t>> RemotePhoneVmControl::latest_frame_packet() const {
  auto packet = client_->media().frame_store()->encode_live_packet(0);
  if (packet.empty()) return std::nullopt;
  return packet;
}

std::optional<core::VmFrameMeta> RemotePhoneVmControl::latest_frame_meta() const {
  auto f = client_->media().frame_store()->latest();
  if (!f) return std::nullopt;
  return meta_of(*f);
}

std::optional<std::uint64_t> RemotePhoneVmControl::latest_frame_seq() const {
  return client_->media().frame_store()->latest_seq();
}

CoreResult<void> RemotePhoneVmControl::shutdown() {
  client_->disconnect();
  return {};
}

CoreResult<core::VmHandle> SingleRemotePhoneLauncher::launch(const core::VmConfig& config) {
  return core::VmHandle::make(config.id, fmt::format("trp://{}/{}", client_->address(), target_name_), 0,
                              std::make_unique<RemotePhoneVmControl>(target_name_, client_));
}

CoreResult<core::VmHandle> SingleRemotePhoneLauncher::adopt(const core::VmConfig& /*config*/,
                                                           const core::VmRuntime& /*runtime*/) {
  return core::fail(TavoError::invalid_config("a remote phone is attached, not adopted"));
}

}  // namespace tavo::remote::bridge
