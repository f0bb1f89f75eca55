#pragma once
// The configuration of one virtual phone as the VM manager lists it: its identity, size,
// refresh rate, system image and the few choices around root and its window. Plain values;
// the manager checks the bounds when it accepts a configuration.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tavo::core {

/// The identity of one VM: a text kept exactly as given.
struct VmId {
  std::string text;
  static VmId from(std::string text) { return VmId{std::move(text)}; }
  friend bool operator==(const VmId&, const VmId&) = default;
};

/// How the VM's window is shown ("auto", "visible", "hidden").
enum class WindowMode : std::uint8_t { automatic, visible, hidden };
/// How root is granted ("su_only", "adbd_root", "auto").
enum class RootMode : std::uint8_t { su_only, adbd_root, automatic };
/// The graphics back end; it has one value ("kosmic_krisp").
enum class GraphicsMode : std::uint8_t { kosmic_krisp };

/// The system image to boot: a plain AOSP image ("pure_aosp") or a Play image rooted by
/// ramdisk patching ("play_root"), with its Android API level.
struct ImageSelection {
  enum class Strategy : std::uint8_t { pure_aosp, play_root };
  Strategy strategy = Strategy::pure_aosp;
  std::uint32_t android_api = 0;
  friend bool operator==(const ImageSelection&, const ImageSelection&) = default;
};

struct VmConfig {
  VmId id;
  std::string name;
  std::uint8_t cores = 4;
  std::uint32_t memory_mb = 2048;
  std::pair<std::uint32_t, std::uint32_t> resolution{0, 0};  // width, height in pixels
  std::uint32_t refresh_rate = 60;
  ImageSelection image;
  GraphicsMode graphics = GraphicsMode::kosmic_krisp;
  bool root_enabled = false;
  std::optional<std::uint16_t> stable_serial;  // a fixed emulator console port
  WindowMode window_mode = WindowMode::automatic;
  bool push_dex_readonly = true;
  RootMode root_mode = RootMode::su_only;
  friend bool operator==(const VmConfig&, const VmConfig&) = default;
};

}  // namespace tavo::core
