// The device operations a controller asks for: input, key combinations, clipboard, apps,
// displays, blackout, telemetry, and files inside the filesystem scope. On this platform
// input is counted but not injected; what cannot be done here says so, never succeeds.
#include <cstdlib>

#include "app/agent_host/local_agent_host.hpp"
#include "base/utf8.hpp"
#include "platform/device_bridge.hpp"
#include "proto/key_chord/key_chord.hpp"
#include "remote/pty/telemetry.hpp"
#include "remote/server/download_local.hpp"
#include "remote/server/fs_scope_ops.hpp"

namespace tavo::app {
namespace {

constexpr std::string_view kPaused = "agent_shield_paused";
constexpr std::string_view kNoDesktopMonitor = "找不到指定的被控显示器";

}  // namespace

Result<void> LocalAgentHostBackend::dispatch_input(std::string_view, proto::wire::TrpInputPacket packet) {
  if (paused()) return fail(std::string(kPaused));
  if (desktop_) {
    using Packet = proto::wire::TrpInputPacket;
    if (std::holds_alternative<Packet::ReleaseHeld>(packet.value)) {
      release_all_held_desktop_inputs();
    } else {
      last_input_at_ms_.store(now());
      // Lock keys toggle a state; they are never held down.
      if (auto* key = std::get_if<Packet::HidKey>(&packet.value);
          key && key->usb_hid_usage != 57 && key->usb_hid_usage != 71 && key->usb_hid_usage != 83) {
        std::lock_guard lock(held_keys_mu_);
        if (key->pressed) {
          held_keys_.insert(key->usb_hid_usage);
        } else {
          held_keys_.erase(key->usb_hid_usage);
        }
      }
    }
  }
  input_events_received_.fetch_add(1);
  return {};
}

Result<std::string> LocalAgentHostBackend::send_key_combo(std::string_view, std::string_view chord) {
  if (paused()) return fail(std::string(kPaused));
  const std::string folded = ascii_lower(trim_white_space(chord));
  if (folded == "release_all" || folded == "release_all_modifiers") {
    release_all_held_desktop_inputs();
    return std::string("released all modifiers");
  }
  if (desktop_) return desktop::send_key_combo(chord);
  auto parsed = proto::key_chord::parse_key_chord(chord, {});
  if (!parsed) return fail("INVALID_ARGUMENT: " + parsed.error());
  return fail("CAPABILITY_UNSUPPORTED: key combo '" + std::string(chord) + "' is unavailable on this mobile host");
}

Result<std::string> LocalAgentHostBackend::get_clipboard(std::string_view) {
  if (paused()) return fail(std::string(kPaused));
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

Result<void> LocalAgentHostBackend::set_clipboard(std::string_view, std::string_view text) {
  if (paused()) return fail(std::string(kPaused));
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

Result<std::vector<RemoteAppEntry>> LocalAgentHostBackend::list_apps(std::string_view) {
  if (paused()) return fail(std::string(kPaused));
  std::shared_lock lock(apps_mu_);
  return apps_;
}

Result<std::string> LocalAgentHostBackend::launch_app(std::string_view, std::string_view package, bool,
                                                      std::optional<std::string_view>) {
  if (paused()) return fail(std::string(kPaused));
  // Nothing can be started on this platform: refused, never reported as launched.
  return fail("CAPABILITY_UNSUPPORTED: launching " + std::string(package) + " is unavailable on this mobile host");
}

Result<srv::StagedInstallOutcome> LocalAgentHostBackend::install_staged_package(std::string_view,
                                                                                const std::filesystem::path&, bool) {
  if (paused()) return fail(std::string(kPaused));
  return fail("CAPABILITY_UNSUPPORTED: installing packages is unavailable on this mobile host");
}

Result<srv::UiTreeOutcome> LocalAgentHostBackend::inspect_ui_tree(std::string_view, std::uint8_t, std::uint16_t,
                                                                  bool) {
  if (paused()) return fail("AGENT_SHIELD_PAUSED: remote hosting is paused");
  if (desktop_) return fail("CAPABILITY_UNSUPPORTED: no active desktop monitor available");
  return fail("CAPABILITY_UNSUPPORTED: semantic UI tree is disabled on mobile hosts for anti-spy security");
}

Result<srv::DisplayModes> LocalAgentHostBackend::list_display_modes(std::string_view target_id) {
  if (desktop_) return fail(std::string(kNoDesktopMonitor));
  std::uint32_t w = 1080, h = 2400;
  for (const auto& t : list_targets()) {
    if (t.id == target_id) std::tie(w, h) = t.resolution;
  }
  return srv::DisplayModes{w, h, w, h, {proto::records::DisplayResolutionOption{w, h, true}}};
}

Result<void> LocalAgentHostBackend::set_display_resolution(std::string_view, std::uint32_t, std::uint32_t) {
  if (desktop_) return fail(std::string(kNoDesktopMonitor));
  return fail("移动端被控设备不支持修改物理屏幕分辨率，请使用画质档位调节清晰度");
}

Result<std::string> LocalAgentHostBackend::create_virtual_display(std::uint32_t, std::uint32_t, std::uint32_t, bool,
                                                                  std::optional<std::string_view>) {
  if (paused()) return fail(std::string(kPaused));
  if (desktop_) return desktop::create_virtual_display();
  return fail("VIRTUAL_DISPLAY_DESKTOP_ONLY: virtual extended displays require a desktop host");
}

Result<void> LocalAgentHostBackend::remove_virtual_display(std::string_view) {
  if (desktop_) return {};
  return fail("VIRTUAL_DISPLAY_NOT_FOUND: mobile host has no virtual display");
}

Result<void> LocalAgentHostBackend::set_blackout_keepawake(std::string_view, bool on) {
  if (paused()) return fail(std::string(kPaused));
  blackout_enabled_ = on;
  notify_guard_ui_changed();
  return {};
}

bool LocalAgentHostBackend::verify_terminal_lock_credential(std::string_view, std::string_view credential) {
  if (trim_white_space(credential).empty()) return false;
  return security_.verify_pin_or_token(trim_white_space(credential));
}

std::optional<proto::records::RemoteSystemTelemetry> LocalAgentHostBackend::system_telemetry(std::string_view) {
  if (paused()) return std::nullopt;
  const std::size_t terminals = desktop_ && pty_manager_ ? pty_manager_->active_count() : 0;
  return remote::pty::collect_host_system_telemetry(static_cast<std::uint32_t>(terminals), false);
}

}  // namespace tavo::app
