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

Result<srv::UiTreeOutcome> LocalAgentHostBackend::inspect_ui_tree(std::string_view, std::uint8_t, std::uint16_t,
                                                                  bool) {
  if (paused()) return fail("AGENT_SHIELD_PAUSED: remote hosting is paused");
  if (desktop_) return fail("CAPABILITY_UNSUPPORTED: no active desktop monitor available");
  return fail("CAPABILITY_UNSUPPORTED: semantic UI tree is disabled on mobile hosts for anti-spy security");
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
