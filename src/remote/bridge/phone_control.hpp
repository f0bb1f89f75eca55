#pragma once
// A phone reached over a controller session, presented to the VM manager as one more
// instance: the launcher hands out a control that forwards touches, navigation keys and
// rotation over the session, serves the session's newest frames and disconnects it on
// shutdown. Virtual hardware a physical phone does not have (memory balloon, network link)
// is refused with a text of its own rather than pretended.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/vm_control.hpp"
#include "proto/wire/input.hpp"

namespace tavo::remote::client {
class TrpRemoteClient;
}

namespace tavo::remote::bridge {

using PhoneClient = std::shared_ptr<client::TrpRemoteClient>;

/// The record standing for the phone in the manager's lists: sides raised to at least 320
/// pixels, the refresh rate kept within 1..=144.
core::VmConfig build_phone_shadow_vm_config(core::VmId id, std::string name, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t fps);

/// The navigation action of a key name ("GoBack", "Home", "AudioVolumeUp", ...), or none.
std::optional<proto::wire::NavActionCode> phone_nav_action_for_key(std::string_view key);

class RemotePhoneVmControl final : public core::VmInstanceControl {
 public:
  RemotePhoneVmControl(std::string target_name, PhoneClient client)
      : target_name_(std::move(target_name)), client_(std::move(client)) {}

  core::CoreResult<void> send_touch(std::uint32_t x, std::uint32_t y, std::uint16_t pressure) override;
  core::CoreResult<void> send_multitouch_batch(const std::vector<core::TouchSlotCommand>& commands) override;
  /// Sends the key's navigation action when `pressed` is false; other names do nothing.
  core::CoreResult<void> send_key(std::string_view key, bool pressed) override;
  /// Asks the phone to rotate, whatever the angle.
  core::CoreResult<void> set_rotation(double rotation) override;
  core::CoreResult<void> set_balloon(std::uint64_t bytes) override;
  core::CoreResult<void> set_network_link(bool up) override;
  std::optional<core::VmFrame> latest_frame() const override;
  std::optional<core::VmSharedFrame> latest_frame_shared() const override;
  std::optional<std::vector<std::uint8_t>> latest_frame_packet() const override;
  std::optional<core::VmFrameMeta> latest_frame_meta() const override;
  std::optional<std::uint64_t> latest_frame_seq() const override;
  /// Disconnects the session; succeeds also when it had already ended.
  core::CoreResult<void> shutdown() override;

  const std::string& target_name() const { return target_name_; }

 private:
  core::CoreResult<void> send_input(const proto::wire::TrpInputPacket& packet);

  std::string target_name_;
  PhoneClient client_;
};

class SingleRemotePhoneLauncher final : public core::VmLauncher {
 public:
  SingleRemotePhoneLauncher(std::string target_name, PhoneClient client)
      : target_name_(std::move(target_name)), client_(std::move(client)) {}

  /// Never fails and contacts nobody: a handle for `config.id` whose control address is
  /// "trp://{host address}/{target}".
  core::CoreResult<core::VmHandle> launch(const core::VmConfig& config) override;
  /// A phone is reached over its session, never bound to a running emulator: always
  /// InvalidConfig "a remote phone is attached, not adopted".
  core::CoreResult<core::VmHandle> adopt(const core::VmConfig& config, const core::VmRuntime& runtime) override;

 private:
  std::string target_name_;
  PhoneClient client_;
};

}  // namespace tavo::remote::bridge
