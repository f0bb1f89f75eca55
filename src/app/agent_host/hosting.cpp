// Hosting: the LAN listener with its discovery responder, the relay legs and standby slots
// served like its connections, and the ends of every session.
#include <algorithm>

#include "app/agent_host/local_agent_host.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "base/watch_flag.hpp"
#include "platform/desktop_display.hpp"
#include "proto/cloud/hex_digest.hpp"
#include "proto/cloud/self_hosted.hpp"
#include "remote/discovery/lan_discovery.hpp"
#include "remote/server/listener.hpp"

namespace tavo::app {

// Drops what is kept for the host as a whole and not per controller, which is why it waits for the
// last one: done earlier, it would take the blackout or queued audio from a controller still
// connected.
void LocalAgentHostBackend::on_last_controller_gone() {
  device_.clear_blackout();
  media_.clear_queued_audio();
  control_.release_desktop_session_state();
}

// Both ways of ending everyone meet here. The reason is always passed on to sessions_, but the
// controllers hear it only when pausing: a disconnect for "idle" kicks them with no reason yet
// records "idle", and an emergency stop with a blank reason also kicks with none.
void LocalAgentHostBackend::end_all_sessions(std::string_view reason, bool pause) {
  // What the kicked controllers are told: the reason of an emergency stop, none for a
  // plain disconnect.
  security_.kick_all(pause && !trim_white_space(reason).empty() ? std::optional<std::string>(reason)
                                                                : std::nullopt);
  if (pause) shield_paused_ = true;
  device_.clear_blackout();
  sessions_.end_all(reason);
  security_.clear_manual_approvals();
  media_.clear_video_queue();
  media_.clear_queued_audio();
  if (desktop_) {
    control_.release_desktop_session_state();
    media_.forget_last_capture();
  }
  // stop_lan_listener takes lan_mu_, so no caller may hold it when pausing. A plain disconnect
  // skips this step and leaves the listener up, so controllers can connect again.
  if (pause) stop_lan_listener();
  notify_guard_ui_changed();
}

void LocalAgentHostBackend::disconnect_active_controllers(std::string_view reason) { end_all_sessions(reason, false); }

void LocalAgentHostBackend::emergency_stop(std::string_view reason) { end_all_sessions(reason, true); }


// ---- hosting ----

proto::records::LanDiscoveryBeacon LocalAgentHostBackend::discovery_beacon(std::uint16_t port) {
  proto::records::LanDiscoveryBeacon b;
  b.host_id = profile_.device_id();
  b.host_name = current_host_name();
  b.platform = platform_;
  b.trp_port = port;
  b.requires_pin = requires_pin();
  b.target_count = list_targets().size();
  // A paused host still announces its targets but none as running: with 3 targets it sends 3 and
  // 0.
  b.running_count = paused() ? 0 : b.target_count;
  // A private node's scope id is derived from its access key: a hint of it on the LAN
  // would let anyone who hears the beacon test guesses of the key offline.
  if (auto bound = bound_account_user_id(); bound && !bound->starts_with(proto::cloud::kPrivateScopePrefix)) {
    b.account_id_hint = proto::cloud::account_hint_for_user(*bound);
  }
  return b;
}

std::uint16_t LocalAgentHostBackend::start_lan_listener(std::uint16_t preferred_port, std::string_view bind_host) {
  std::lock_guard serial(lan_mu_);
  const std::uint16_t running = trp_port();
  if (preferred_port != 0 && !paused() && running != 0 && lan_shutdown_server_) {
    // Computed in 32 bits so it cannot wrap: a preferred 5000 keeps a listener already on 5000 to
    // 5004, and 65533 caps the range at 65535. A preferred port of 0 never takes this path and
    // always restarts.
    const std::uint32_t top = std::min<std::uint32_t>(preferred_port + 4u, 65535u);
    if (running >= preferred_port && running <= top) return running;
  }
  // Stop what runs (the lock is already held).
  if (lan_shutdown_server_) lan_shutdown_server_->set(true);
  if (lan_shutdown_discovery_) lan_shutdown_discovery_->set(true);
  lan_shutdown_server_.reset();
  lan_shutdown_discovery_.reset();
  trp_port_ = 0;

  // A new flag for each run: the previous one stays set for whatever still watches it, and reusing
  // it would stop the new listener at once.
  auto server_stop = std::make_shared<WatchFlag>();
  // Requires the backend to be owned by a shared_ptr already; otherwise shared_from_this throws.
  auto self = shared_from_this();
  std::uint16_t bound = 0;
  auto attempt = [&](std::uint32_t port) {
    // Clamped before narrowing: 65534 + 3 becomes 65535, where a bare cast would wrap to 1.
    const auto p = static_cast<std::uint16_t>(std::min<std::uint32_t>(port, 65535u));
    auto r = srv::spawn_trp_host_server(bind_host, p, services(), server_stop, config_.server_options);
    if (r && *r != 0) bound = *r;
  };
  if (preferred_port != 0) {
    for (std::uint32_t k = 0; k < 4 && bound == 0; ++k) attempt(preferred_port + k);
  }
  // Port 0 lets the system choose a free port; it serves both a caller without a preference and
  // one whose four tries failed. The port really bound comes back in the result.
  if (bound == 0) attempt(0);
  auto discovery_stop = std::make_shared<WatchFlag>();
  if (bound != 0) {
    // Weak, so that the detached responder does not keep the host alive; once the host is gone the
    // provider answers with an empty beacon.
    std::weak_ptr<LocalAgentHostBackend> weak = self;
    remote::discovery::BeaconProvider provider = [weak, bound] {
      auto s = weak.lock();
      return s ? s->discovery_beacon(bound) : proto::records::LanDiscoveryBeacon{};
    };
    spawn_detached("tavo-trp-discovery",
                   remote::discovery::serve_lan_discovery(config_.discovery_port, std::move(provider),
                                                          discovery_stop, config_.on_discovery_bound));
  }
  lan_shutdown_server_ = std::move(server_stop);
  lan_shutdown_discovery_ = std::move(discovery_stop);
  trp_port_ = bound;
  // Starting to host is what lifts the pause left by an emergency stop; stopping the listener does
  // not touch it.
  shield_paused_ = false;
  return bound;
}

boost::asio::awaitable<Result<void>> LocalAgentHostBackend::serve_relay_leg(std::string relay_url) {
  std::shared_ptr<WatchFlag> stop;
  {
    // Held just long enough to copy the pointer: a mutex kept across co_await would block start
    // and stop for the whole leg and might be unlocked on another thread. Sharing the listener's
    // flag lets a listener stop signal this leg too.
    std::lock_guard serial(lan_mu_);
    stop = lan_shutdown_server_;
  }
  // Copies the URL in a statement of its own, before the call below moves it; within one call the
  // order of the arguments is not fixed.
  srv::RelayContext context{relay_url, std::nullopt};
  co_return co_await srv::connect_host_to_relay_ws(std::move(relay_url), services(), std::move(context),
                                                   std::make_shared<const srv::HostServerOptions>(config_.server_options),
                                                   std::move(stop));
}

boost::asio::awaitable<Result<void>> LocalAgentHostBackend::serve_standby_slot(OneShot<bool>::Sender paired,
                                                                               std::string relay_url,
                                                                               std::shared_ptr<WatchFlag> idle_stop) {
  // Unlike a relay leg, a standby slot is given the caller's idle_stop and not the listener's
  // flag, so stop_lan_listener does not signal it through that flag.
  srv::RelayContext context{relay_url, std::nullopt};
  co_return co_await srv::connect_host_to_relay_ws_with_paired_notify(
      std::move(paired), std::move(relay_url), services(), std::move(context),
      std::make_shared<const srv::HostServerOptions>(config_.server_options), std::move(idle_stop));
}

// Can be called again, or with nothing running: the flags are checked for null and dropped once
// set, so a second call finds none to signal.
void LocalAgentHostBackend::stop_lan_listener() {
  std::lock_guard serial(lan_mu_);
  if (lan_shutdown_server_) lan_shutdown_server_->set(true);
  if (lan_shutdown_discovery_) lan_shutdown_discovery_->set(true);
  lan_shutdown_server_.reset();
  lan_shutdown_discovery_.reset();
  trp_port_ = 0;
  if (desktop_) platform::desktop::set_cursor_capture_enabled(false);
}

}  // namespace tavo::app
