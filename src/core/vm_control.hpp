#pragma once
// How the VM manager drives a live instance: through one control object per instance
// (touch, keys, rotation, the memory balloon, the network link, frames, shutdown), made
// by a launcher that starts or adopts the instance, and kept in the instance's handle.
// Operations an implementation does not provide succeed doing nothing, or answer "none"
// for queries; `send_touch` and `shutdown` every implementation provides. The manager
// serialises the operations of one instance; control objects move between threads, and a
// launcher may be called from several threads at once.
//
// The dry run (DryRunLauncher, DryRunControl) starts nothing and accepts every command.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/input.hpp"
#include "core/integration_runtime.hpp"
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

/// A frame left in a platform surface that the producer names; no producer here makes one.
struct VmSurfaceFrame {
  VmFrameMeta meta;
  std::uint64_t surface_id = 0;
};

class VmInstanceControl {
 public:
  virtual ~VmInstanceControl() = default;

  /// (x, y) in pixels of the instance's screen; pressure 0 lifts the finger.
  virtual CoreResult<void> send_touch(std::uint32_t x, std::uint32_t y, std::uint16_t pressure) = 0;
  /// Applied in order.
  virtual CoreResult<void> send_multitouch_batch(const std::vector<TouchSlotCommand>& /*commands*/) { return {}; }
  virtual CoreResult<void> set_balloon(std::uint64_t /*bytes*/) { return {}; }
  virtual CoreResult<void> set_network_link(bool /*up*/) { return {}; }
  /// Writes the screen image to `path`.
  virtual CoreResult<void> screendump(std::string_view /*path*/) { return {}; }
  /// `key`: "Home", "Escape", "BrowserBack", "AudioVolumeUp" and the like.
  virtual CoreResult<void> send_key(std::string_view /*key*/, bool /*pressed*/) { return {}; }
  virtual CoreResult<void> set_rotation(double /*rotation*/) { return {}; }
  virtual std::optional<VmFrame> latest_frame() const { return std::nullopt; }
  virtual std::optional<VmSharedFrame> latest_frame_shared() const { return std::nullopt; }
  /// The newest frame as one packet of the local frame stream.
  virtual std::optional<std::vector<std::uint8_t>> latest_frame_packet() const { return std::nullopt; }
  virtual std::optional<VmSurfaceFrame> latest_iosurface_frame() const { return std::nullopt; }
  virtual std::optional<VmFrameMeta> latest_frame_meta() const { return std::nullopt; }
  virtual std::optional<std::uint64_t> latest_frame_seq() const { return std::nullopt; }
  /// "emulator-5554" and the like.
  virtual std::optional<std::string> adb_serial() const { return std::nullopt; }
  virtual CoreResult<void> shutdown() = 0;
};

/// One live instance as the manager keeps it. Its operations pass their arguments to the
/// control object unchanged and return its answers unchanged.
struct VmHandle {
  VmId id;
  std::string qmp_socket;  // the instance's control address
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> frame_cap;  // frames per second; none = uncapped; set by the manager
  std::unique_ptr<VmInstanceControl> control;

  /// A handle without a frame cap.
  static VmHandle make(VmId id, std::string qmp_socket, std::optional<std::uint32_t> pid,
                       std::unique_ptr<VmInstanceControl> control);

  CoreResult<void> send_touch(std::uint32_t x, std::uint32_t y, std::uint16_t pressure) {
    return control->send_touch(x, y, pressure);
  }
  CoreResult<void> send_multitouch_batch(const std::vector<TouchSlotCommand>& commands) {
    return control->send_multitouch_batch(commands);
  }
  CoreResult<void> set_balloon(std::uint64_t bytes) { return control->set_balloon(bytes); }
  CoreResult<void> set_network_link(bool up) { return control->set_network_link(up); }
  CoreResult<void> screendump(std::string_view path) { return control->screendump(path); }
  CoreResult<void> send_key(std::string_view key, bool pressed) { return control->send_key(key, pressed); }
  CoreResult<void> set_rotation(double rotation) { return control->set_rotation(rotation); }
  std::optional<VmFrame> latest_frame() const { return control->latest_frame(); }
  std::optional<VmSharedFrame> latest_frame_shared() const { return control->latest_frame_shared(); }
  std::optional<std::vector<std::uint8_t>> latest_frame_packet() const { return control->latest_frame_packet(); }
  std::optional<VmSurfaceFrame> latest_iosurface_frame() const { return control->latest_iosurface_frame(); }
  std::optional<VmFrameMeta> latest_frame_meta() const { return control->latest_frame_meta(); }
  std::optional<std::uint64_t> latest_frame_seq() const { return control->latest_frame_seq(); }
  std::optional<std::string> adb_serial() const { return control->adb_serial(); }
  CoreResult<void> shutdown() { return control->shutdown(); }
};

class VmLauncher {
 public:
  virtual ~VmLauncher() = default;
  /// Starts (or opens) the instance of `config`.
  virtual CoreResult<VmHandle> launch(const VmConfig& config) = 0;
  /// Binds a handle to the instance of `config` that is already running as `runtime` says.
  virtual CoreResult<VmHandle> adopt(const VmConfig& config, const VmRuntime& runtime) = 0;
};

/// Accepts every command and does nothing; answers its adb serial.
class DryRunControl final : public VmInstanceControl {
 public:
  explicit DryRunControl(std::optional<std::string> adb_serial = std::nullopt) : adb_serial_(std::move(adb_serial)) {}
  CoreResult<void> send_touch(std::uint32_t, std::uint32_t, std::uint16_t) override { return {}; }
  std::optional<std::string> adb_serial() const override { return adb_serial_; }
  CoreResult<void> shutdown() override { return {}; }

 private:
  std::optional<std::string> adb_serial_;
};

/// Starts no process; never fails.
class DryRunLauncher final : public VmLauncher {
 public:
  /// Control address "/tmp/tavovm-{id}.qmp.sock" (a name only: nothing opens it), no pid,
  /// no adb serial.
  CoreResult<VmHandle> launch(const VmConfig& config) override;
  /// The runtime record's control socket (else launch's name), its QEMU pid and serial.
  CoreResult<VmHandle> adopt(const VmConfig& config, const VmRuntime& runtime) override;
};

}  // namespace tavo::core
