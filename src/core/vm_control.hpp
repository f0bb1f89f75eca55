#pragma once
// How the VM manager drives a live instance: through one control object per instance
// (touch, keys, rotation, the memory balloon, the network link, frames, shutdown), made
// by a launcher and kept in the instance's handle. Operations an implementation does not
// provide succeed doing nothing, or answer "none" for queries; `send_touch` and `shutdown`
// every implementation provides. The manager serialises the operations of one instance;
// control objects move between threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/input.hpp"
#include "core/vm_config.hpp"

namespace tavo::core {

/// A frame's header values: width, height and a third value that the producer fixes.
struct VmFrameMeta {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t tag = 0;
  friend bool operator==(const VmFrameMeta&, const VmFrameMeta&) = default;
};

/// A frame with a private copy of its bytes.
struct VmFrame {
  VmFrameMeta meta;
  std::vector<std::uint8_t> bytes;
};

/// A frame sharing its producer's buffer.
struct VmSharedFrame {
  VmFrameMeta meta;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

class VmInstanceControl {
 public:
  virtual ~VmInstanceControl() = default;

  /// (x, y) in pixels of the instance's screen; pressure 0 lifts the finger.
  virtual CoreResult<void> send_touch(std::uint32_t x, std::uint32_t y, std::uint16_t pressure) = 0;
  virtual CoreResult<void> send_multitouch_batch(const std::vector<TouchSlotCommand>& /*commands*/) { return {}; }
  virtual CoreResult<void> set_balloon(std::uint64_t /*bytes*/) { return {}; }
  virtual CoreResult<void> set_network_link(bool /*up*/) { return {}; }
  virtual CoreResult<void> screendump(std::string_view /*path*/) { return {}; }
  virtual CoreResult<void> send_key(std::string_view /*key*/, bool /*pressed*/) { return {}; }
  virtual CoreResult<void> set_rotation(double /*rotation*/) { return {}; }
  virtual std::optional<VmFrame> latest_frame() const { return std::nullopt; }
  virtual std::optional<VmSharedFrame> latest_frame_shared() const { return std::nullopt; }
  /// The newest frame as one packet of the local frame stream.
  virtual std::optional<std::vector<std::uint8_t>> latest_frame_packet() const { return std::nullopt; }
  virtual std::optional<VmFrameMeta> latest_frame_meta() const { return std::nullopt; }
  virtual std::optional<std::uint64_t> latest_frame_seq() const { return std::nullopt; }
  virtual std::optional<std::string> adb_serial() const { return std::nullopt; }
  virtual CoreResult<void> shutdown() = 0;
};

/// One live instance as the manager keeps it.
struct VmHandle {
  VmId id;
  std::string qmp_socket;  // the instance's control address
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> frame_cap;  // frames per second; none = uncapped
  std::unique_ptr<VmInstanceControl> control;
};

class VmLauncher {
 public:
  virtual ~VmLauncher() = default;
  /// Starts (or opens) the instance of `config`. May be called from several threads at once.
  virtual CoreResult<VmHandle> launch(const VmConfig& config) = 0;
};

}  // namespace tavo::core
