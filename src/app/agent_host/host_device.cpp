// The device's apps, clipboard, blackout and displays as a controller asks for them (see
// host_device.hpp).
#include "app/agent_host/host_device.hpp"

#include "app/desktop/desktop_layer.hpp"
#include "app/agent_host/host_status.hpp"
#include "base/utf8.hpp"
#include "platform/device_bridge.hpp"
#include "remote/server/command_exec.hpp"

namespace tavo::app {
namespace {
constexpr std::string_view kNoDesktopMonitor = "找不到指定的被控显示器";

}  // namespace

HostDevice::HostDevice(Links links)
    : settings_(links.settings),
      media_(links.media),
      files_(links.files),
      shell_(links.shell),
      platform_(std::move(links.platform)),
      desktop_(srv::is_desktop_platform(platform_)),
      paused_(std::move(links.paused)) {
  apps_ = {RemoteAppEntry{"com.tavovm.remote.launcher", "Agent Home", "1.0.0", false, "portrait", std::nullopt},
           RemoteAppEntry{"com.android.settings", "System Settings", "15", false, "portrait", std::nullopt}};
}

std::vector<std::string> HostDevice::launched_packages() {
  std::lock_guard lock(launched_mu_);
  return launched_packages_;
}

Result<std::string> HostDevice::push_staged_file_to(std::string_view, const std::filesystem::path& staged,
                                                    std::string_view file_name,
                                                    std::optional<std::string_view> dest_dir) {
  return files_.place_staged_file(staged, file_name, dest_dir, srv::PlaceBy::copy);
}

Result<std::string> HostDevice::move_staged_file_to(std::string_view, const std::filesystem::path& staged,
                                                    std::string_view file_name,
                                                    std::optional<std::string_view> dest_dir) {
  return files_.place_staged_file(staged, file_name, dest_dir, srv::PlaceBy::move);
}

Result<std::string> HostDevice::get_clipboard(std::string_view) {
  if (paused_()) return fail(std::string(kHostPausedCode));
  if (desktop_) {
    std::unique_lock lock(clipboard_mu_);
    clipboard_text_.clear();
    return std::string();
  }
  if (auto raw = platform::bridge::get_clipboard()) {
    std::string text = to_utf8_lossy(*raw);
    std::unique_lock lock(clipboard_mu_);
    clipboard_text_ = text;
    return text;
  }
  std::shared_lock lock(clipboard_mu_);
  return clipboard_text_;
}

Result<void> HostDevice::set_clipboard(std::string_view, std::string_view text) {
  if (paused_()) return fail(std::string(kHostPausedCode));
  {
    std::unique_lock lock(clipboard_mu_);
    clipboard_text_ = std::string(text);
  }
  if (desktop_) return {};
  // The device's pasteboard must really hold the text, or the controller hears why not.
  if (text.find('\0') != std::string_view::npos) {
    return fail("CLIPBOARD_SET_FAILED: text with a NUL character cannot be placed on the device clipboard");
  }
  if (!platform::bridge::set_clipboard(text)) {
    return fail("CLIPBOARD_SET_FAILED: the device clipboard did not take the text");
  }
  return {};
}

Result<std::vector<RemoteAppEntry>> HostDevice::list_apps(std::string_view) {
  if (paused_()) return fail(std::string(kHostPausedCode));
  std::shared_lock lock(apps_mu_);
  return apps_;
}

Result<std::string> HostDevice::launch_app(std::string_view, std::string_view package, bool,
                                                      std::optional<std::string_view>) {
  if (paused_()) return fail(std::string(kHostPausedCode));
  // Nothing can be started on this platform: refused, never reported as launched.
  return fail("CAPABILITY_UNSUPPORTED: launching " + std::string(package) + " is unavailable on this mobile host");
}

Result<srv::StagedInstallOutcome> HostDevice::install_staged_package(std::string_view,
                                                                                const std::filesystem::path&, bool) {
  if (paused_()) return fail(std::string(kHostPausedCode));
  return fail("CAPABILITY_UNSUPPORTED: installing packages is unavailable on this mobile host");
}

Result<srv::DisplayModes> HostDevice::list_display_modes(std::string_view target_id) {
  if (desktop_) return fail(std::string(kNoDesktopMonitor));
  std::uint32_t w = 1080, h = 2400;
  for (const auto& t : list_targets()) {
    if (t.id == target_id) std::tie(w, h) = t.resolution;
  }
  return srv::DisplayModes{w, h, w, h, {proto::records::DisplayResolutionOption{w, h, true}}};
}

Result<void> HostDevice::set_display_resolution(std::string_view, std::uint32_t, std::uint32_t) {
  if (desktop_) return fail(std::string(kNoDesktopMonitor));
  return fail("移动端被控设备不支持修改物理屏幕分辨率，请使用画质档位调节清晰度");
}

Result<std::string> HostDevice::create_virtual_display(std::uint32_t, std::uint32_t, std::uint32_t, bool,
                                                                  std::optional<std::string_view>) {
  if (paused_()) return fail(std::string(kHostPausedCode));
  if (desktop_) return desktop::create_virtual_display();
  return fail("VIRTUAL_DISPLAY_DESKTOP_ONLY: virtual extended displays require a desktop host");
}

Result<void> HostDevice::remove_virtual_display(std::string_view) {
  if (desktop_) return {};
  return fail("VIRTUAL_DISPLAY_NOT_FOUND: mobile host has no virtual display");
}

Result<void> HostDevice::set_blackout_keepawake(std::string_view, bool on) {
  if (paused_()) return fail(std::string(kHostPausedCode));
  blackout_enabled_ = on;
  shell_.notify_guard_changed();
  return {};
}

}  // namespace tavo::app
