// What a controller steers on this host (see host_control.hpp). On this platform input is
// counted but not injected; what cannot be done here says so, never succeeds.
#include "app/agent_host/host_control.hpp"
#include "base/log.hpp"
#include "app/agent_host/host_status.hpp"
#include "base/utf8.hpp"
#include "platform/desktop_display.hpp"
#include "proto/key_chord/key_chord.hpp"
#include "remote/pty/native_pty.hpp"
#include "remote/pty/telemetry.hpp"
#include "remote/server/command_exec.hpp"

namespace tavo::app {

// desktop_ is worked out from platform_ after the move out of links, so platform_ must stay
// declared before desktop_ in the class.
HostControl::HostControl(Links links)
    : settings_(links.settings),
      security_(links.security),
      platform_(std::move(links.platform)),
      desktop_(srv::is_desktop_platform(platform_)),
      now_(std::move(links.now)),
      paused_(std::move(links.paused)) {
  // The stored key is tried first. The fallback key lasts for one run, so the public key then
  // changes at the next start. If both fail, identity_ stays empty and identity_pubkey_hex returns
  // nothing.
  if (auto id = remote::e2ee::HostIdentityKeypair::load_or_generate(links.data_dir)) {
    identity_ = std::move(*id);
  } else if (auto eph = remote::e2ee::HostIdentityKeypair::generate_ephemeral()) {
    TAVO_LOG(log::Level::warn, "tavo::agent_host", "host identity not stored; using a key for this run only",
             {log::field("error", id.error())});
    identity_ = std::move(*eph);
  }
  // On other platforms the manager stays null, which is why later uses test for it.
  if (desktop_) {
    pty_manager_ = std::make_shared<srv::PtySessionManager>(links.data_dir / "tavo-mux",
                                                            remote::pty::pty_backend_for_platform(platform_));
  }
}

std::optional<std::string> HostControl::identity_pubkey_hex() const {
  if (!identity_) return std::nullopt;
  return identity_->pubkey_hex();
}

// A successful result here still carries not_performed: the packet was accepted and counted, but
// no input took place. While hosting is paused, the packet fails before it is counted.
Result<srv::InputDelivery> HostControl::dispatch_input(std::string_view, proto::wire::TrpInputPacket packet) {
  if (paused_()) return fail(std::string(kHostPausedCode));
  if (desktop_) {
    using Packet = proto::wire::TrpInputPacket;
    // A release request clears the held state and sets the last input time back to 0, so it does
    // not pass for fresh activity.
    if (std::holds_alternative<Packet::ReleaseHeld>(packet.value)) {
      release_all_held_desktop_inputs();
    } else {
      last_input_at_ms_.store(now_());
      // Lock keys toggle a state; they are never held down.
      if (auto* key = std::get_if<Packet::HidKey>(&packet.value);
          key && key->usb_hid_usage != 57 && key->usb_hid_usage != 71 && key->usb_hid_usage != 83) {
        // For example, usage 4 is added on press and removed on release, while usage 57 leaves the
        // set alone both ways.
        std::lock_guard lock(held_keys_mu_);
        if (key->pressed) {
          held_keys_.insert(key->usb_hid_usage);
        } else {
          held_keys_.erase(key->usb_hid_usage);
        }
      }
    }
  }
  // Every packet that gets past the pause check counts, including release requests and packets on
  // a mobile host.
  input_events_received_.fetch_add(1);
  return srv::InputDelivery::not_performed;
}

Result<std::string> HostControl::send_key_combo(std::string_view, std::string_view chord) {
  if (paused_()) return fail(std::string(kHostPausedCode));
  // The folded text serves only to recognise the two release words, so " Release_All " works. The
  // chord itself is passed on as it was given.
  const std::string folded = ascii_lower(trim_white_space(chord));
  if (folded == "release_all" || folded == "release_all_modifiers") {
    release_all_held_desktop_inputs();
    return std::string("released all modifiers");
  }
  if (desktop_) return desktop::send_key_combo(chord);
  // Parsing on a mobile host only chooses the error: a malformed chord is the caller's mistake, a
  // well-formed one is something this host cannot do.
  auto parsed = proto::key_chord::parse_key_chord(chord, {});
  if (!parsed) return fail("INVALID_ARGUMENT: " + parsed.error());
  return fail("CAPABILITY_UNSUPPORTED: key combo '" + std::string(chord) + "' is unavailable on this mobile host");
}

Result<srv::UiTreeOutcome> HostControl::inspect_ui_tree(std::string_view, std::uint8_t, std::uint16_t,
                                                                  bool) {
  if (paused_()) return fail("AGENT_SHIELD_PAUSED: remote hosting is paused");
  if (desktop_) return fail("CAPABILITY_UNSUPPORTED: no active desktop monitor available");
  return fail("CAPABILITY_UNSUPPORTED: semantic UI tree is disabled on mobile hosts for anti-spy security");
}

bool HostControl::verify_terminal_lock_credential(std::string_view, std::string_view credential) {
  // A blank credential is turned down before the security check sees it. Surrounding white space
  // is dropped, so "1234" followed by a line break is checked as "1234".
  if (trim_white_space(credential).empty()) return false;
  return security_.verify_pin_or_token(trim_white_space(credential));
}

std::optional<proto::records::RemoteSystemTelemetry> HostControl::system_telemetry(std::string_view) {
  if (paused_()) return std::nullopt;
  // The count is 0 where there is no terminal manager.
  const std::size_t terminals = desktop_ && pty_manager_ ? pty_manager_->active_count() : 0;
  // A Linux host reports its real figures; the phone platform measures none.
  return remote::pty::collect_host_system_telemetry_for(platform_, cpu_load_, static_cast<std::uint32_t>(terminals),
                                                        false);
}

Result<void> HostControl::check_mcp_permission(bool mcp_origin, std::string_view capability) {
  if (paused_()) return fail("AGENT_SHIELD_PAUSED: remote hosting is currently paused on the controlled host");
  // The pause applies to everyone, but the MCP switches below bind only calls of MCP origin; other
  // calls pass here.
  if (!mcp_origin) return {};
  // One snapshot serves the whole check, so a settings change halfway through cannot mix old and
  // new switches.
  const PersistedHostSecuritySettings s = settings_.snapshot().stored;
  if (!s.mcp_allowed) return fail("MCP_SCOPE_DENIED: AI MCP control is disabled in Security Center on the controlled host");
  // Both terminal names hang on the same switch.
  const std::pair<std::string_view, bool> switches[] = {
      {"terminal_exec", s.mcp_allow_terminal_exec}, {"terminal", s.mcp_allow_terminal_exec},
      {"file_read", s.mcp_allow_file_read},         {"file_write", s.mcp_allow_file_write},
      {"screen_capture", s.mcp_allow_screen_capture}, {"gui_input", s.mcp_allow_gui_input},
  };
  // The default is refusal: a capability missing from the table, such as "clipboard", is denied
  // even with every switch on, so a new capability needs a row here.
  for (auto [name, granted] : switches) {
    if (name == capability && granted) return {};
  }
  return fail("MCP_SCOPE_DENIED: scope '" + std::string(capability) + "' is not granted on the controlled host");
}

Result<std::string> HostControl::open_local_terminal_co_view(std::string_view, std::string_view term_id) {
  if (desktop_ && pty_manager_) return pty_manager_->open_local_co_view(term_id);
  return fail("PLATFORM_CAP_UNSUPPORTED: local terminal co-viewing requires a desktop host");
}

// The tunnel follows the remote terminal switch: "routable" is returned under the same three
// conditions that make allows_remote_terminal true.
std::string HostControl::tcp_tunnel_scope() {
  if (paused_() || !desktop_) return "disabled";
  return settings_.get(&PersistedHostSecuritySettings::allow_remote_terminal) ? "routable" : "disabled";
}

bool HostControl::allows_remote_terminal() {
  return !paused_() && desktop_ && settings_.get(&PersistedHostSecuritySettings::allow_remote_terminal);
}

// The two locks are taken one after the other, never nested, so no lock order arises between them.
// dispatch_input calls this before it takes held_keys_mu_ itself.
void HostControl::release_all_held_desktop_inputs() {
  if (!desktop_) return;
  {
    std::lock_guard lock(held_keys_mu_);
    held_keys_.clear();
  }
  {
    std::lock_guard lock(desktop_input_mu_);
    desktop_input_.buttons = 0;
    desktop_input_.held_modifiers = 0;
  }
  last_input_at_ms_.store(0);
}

std::vector<std::uint16_t> HostControl::held_keys() {
  // The keys are copied under the lock, so the caller's list does not change as further input
  // arrives.
  std::lock_guard lock(held_keys_mu_);
  return {held_keys_.begin(), held_keys_.end()};
}

// Besides the held input, this turns cursor capture off; on a host that is not a desktop it does
// nothing.
void HostControl::release_desktop_session_state() {
  if (!desktop_) return;
  release_all_held_desktop_inputs();
  platform::desktop::set_cursor_capture_enabled(false);
}

}  // namespace tavo::app
