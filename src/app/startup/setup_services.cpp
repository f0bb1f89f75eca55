#include "app/startup/setup_services.hpp"

#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <utility>

#include "app/base/crash_dialog_flags.hpp"
#include "app/commands/agent_host.hpp"
#include "app/commands/live_input.hpp"
#include "app/commands/local_files.hpp"
#include "app/commands/ui_update.hpp"
#include "app/mcp/gateway.hpp"
#include "app/mcp/gateway_switch.hpp"
#include "app/agent/backend_host.hpp"
#include "app/mcp/token_files.hpp"
#include "app/startup/housekeeping.hpp"
#include "app/startup/state_housekeeping.hpp"
#include "app/state/remote_app_state.hpp"
#include "app/state/run_events.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "crash/guard.hpp"
#include "diag/diag_log.hpp"
#include "proto/policy/display_version.hpp"
#include "remote/client/controller_context.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/cloud/mesh_api.hpp"
#include "remote/frame_ws/frame_server.hpp"
#include "remote/net/local_ifaces.hpp"
#include "remote/vault/data_dir.hpp"

namespace tavo::app::startup {

namespace {

namespace asio = boost::asio;

// The local host as the shell's events and delayed work reach it.
class ProgramHostShell final : public HostShell {
 public:
  ProgramHostShell(std::shared_ptr<AppEvents> events, asio::any_io_executor ex)
      : events_(std::move(events)), ex_(std::move(ex)) {}
  void emit(std::string_view event, std::string payload_json) override { events_->emit(event, payload_json); }
  void run_after(std::uint64_t delay_ms, std::function<void()> work) override {
    auto timer = std::make_shared<asio::steady_timer>(ex_, std::chrono::milliseconds(delay_ms));
    timer->async_wait([timer, work = std::move(work)](const boost::system::error_code& ec) {
      if (!ec) work();
    });
  }

 private:
  std::shared_ptr<AppEvents> events_;
  asio::any_io_executor ex_;
};

}  // namespace

std::shared_ptr<HostShell> make_program_host_shell(std::shared_ptr<AppEvents> events, Runtime& runtime) {
  return std::make_shared<ProgramHostShell>(std::move(events), runtime.executor());
}

void LoggedAppEvents::emit(std::string_view event, std::string_view json_payload) {
  const std::string said = fmt::format("{} {}", event, json_payload);
  const std::string line = "tavo-remote: event " + said + "\n";
  {
    std::lock_guard lock(lock_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }
  diag::record_diag(diag::DiagLevel::info, "app.event", said);
}

std::string readiness_line(const ProgramReadiness& ready) {
  const auto port_or_off = [](std::uint16_t port) { return port == 0 ? std::string("off") : std::to_string(port); };
  return fmt::format("tavo-remote: ready frame_ws=127.0.0.1:{} host={} mcp={}", ready.frame_ws_port,
                     port_or_off(ready.host_port), port_or_off(ready.mcp_port));
}

// The reader's own words are for the diagnostic log, which has them with the same path.
std::string kept_aside_notice(const KeptAsideFile& kept) {
  return fmt::format(
      "tavo-remote: {} could not be read; it is kept as {} and its settings start over (the diagnostic log says "
      "what was wrong with it)",
      kept.path.filename().string(), kept.kept_as.string());
}

std::uint16_t spawn_mcp_gateway_for(const std::shared_ptr<RemoteAppState>& state,
                                    std::vector<std::string> page_origins) {
  const auto engine = state->mcp_engine.current();
  if (!engine) return 0;
  mcp::McpGatewayOptions options;
  options.allowed_origins = std::move(page_origins);
  options.gateway_switch = state->mcp_gateway_switch;
  // A bridge's one-time PIN is for the connects of this state's engine.
  options.one_time_pins = state->mcp_one_time_pins;
  // The gateway's next port is the host's default one: a host started later must find it.
  options.skip_ports = {kPreferredHostPort};
  if (const std::uint16_t hosting = state->agent_host->trp_port(); hosting != 0) options.skip_ports.push_back(hosting);
  const std::uint16_t port =
      mcp::spawn_mcp_http_server(std::move(engine), state->data_dir, mcp::kDefaultMcpGatewayPort, std::move(options));
  if (port != 0) state->mcp_gateway_port.store(port, std::memory_order_release);
  return port;
}

struct ProgramSetupServices::Shared {
  std::shared_ptr<RemoteAppState> get() {
    std::lock_guard l(lock);
    return managed;
  }
  std::mutex lock;
  std::shared_ptr<RemoteAppState> managed;
};

ProgramSetupServices::ProgramSetupServices(Runtime& runtime, std::shared_ptr<AppEvents> events,
                                           std::filesystem::path data_dir)
    : runtime_(runtime),
      events_(std::move(events)),
      shell_data_dir_(std::move(data_dir)),
      shared_(std::make_shared<Shared>()) {}

ProgramSetupServices::~ProgramSetupServices() = default;

Result<std::filesystem::path> ProgramSetupServices::app_data_dir() { return shell_data_dir_; }

std::filesystem::path ProgramSetupServices::fallback_data_dir() { return remote::vault::resolve_remote_data_dir(); }

// This build plays through no audio session of its own: nothing to configure.
void ProgramSetupServices::configure_audio_session() {}

void ProgramSetupServices::clear_active_ui_version() { commands::init_hot_ui_on_startup(); }

std::string ProgramSetupServices::display_version() { return proto::policy::app_display_version(); }

void ProgramSetupServices::init_diagnostic_logger(std::string_view app, std::string_view version,
                                                  const std::filesystem::path& data_dir) {
  diag::init_diagnostic_logger(app, version, data_dir);
}

std::vector<std::string> ProgramSetupServices::detect_local_lan_ips(std::uint16_t /*port*/) {
  std::vector<std::string> out;
  for (const auto& a : remote::net::detect_local_lan_ips()) out.push_back(a.to_string());
  return out;
}

std::optional<std::string> ProgramSetupServices::physical_egress_if_tun_active() {
  const auto bind = remote::net::find_primary_physical_egress_v4_if_tun_active();
  if (!bind) return std::nullopt;
  std::string out = bind->addr.to_string();
  if (bind->if_index) out += "%" + std::to_string(*bind->if_index);
  return out;
}

void ProgramSetupServices::record_info(std::string_view target, std::string_view message) {
  diag::record_diag(diag::DiagLevel::info, target, message);
}

void ProgramSetupServices::init_crash_hooks(std::string_view app, std::string_view version,
                                            const std::filesystem::path& data_dir) {
  (void)crash::init_in_process_crash_hooks(app, version, data_dir);
}

void ProgramSetupServices::build_state(const std::filesystem::path& data_dir, bool start_mesh_agent) {
  built_ = RemoteAppState::with_data_dir_opts(data_dir, start_mesh_agent);
  // Only the single instance owns the staging area; a crash-report run holds no lock.
  if (!is_crash_dialog_mode()) commands::clear_staged_uploads(data_dir);
}

void ProgramSetupServices::fill_mcp_engine() {
  built_->mcp_engine.install(agent::create_gui_mcp_engine(agent::AppMcpBackendHost::app_bound(built_)));
}

void ProgramSetupServices::manage_state() {
  std::lock_guard l(shared_->lock);
  shared_->managed = built_;
}

std::optional<std::string> ProgramSetupServices::account_cloud_url() {
  return built_->account.view().cloud_url;
}

void ProgramSetupServices::spawn_network_profile_refresh(std::string base_url) {
  // Without a cloud to ask (signed out and no official cloud configured) the profile
  // cached in the data directory, loaded with the state, stays in force.
  if (trim_white_space(base_url).empty()) return;
  // A refresh that fails keeps the cached profile and says why in the diagnostic log.
  // Of the kind the built state's calls start with.
  const bool direct = built_ && built_->cloud_caches->http_clients.starts_direct();
  runtime_.spawn([](bool direct, std::string base) -> asio::awaitable<void> {
    if (auto refreshed = co_await remote::cloud::refresh_network_profile_from_cloud(direct, std::move(base)); !refreshed)
      diag::record_diag(diag::DiagLevel::warn, "app.network_profile", "network profile refresh failed: " + refreshed.error());
  }(direct, std::move(base_url)));
}

std::uint16_t spawn_frame_ws_server_for(Runtime& runtime, const std::shared_ptr<RemoteAppState>& state,
                                        std::vector<std::string> page_origins) {
  remote::frame_ws::FrameWsClientLookup lookup = frame_ws_client_lookup(state->clients);
  remote::frame_ws::FrameWsLimits limits;
  limits.page_origins = std::move(page_origins);
  // Held weakly: the frame server must not keep the state alive.
  limits.on_page_input = [weak = std::weak_ptr<RemoteAppState>(state)](const std::string& host_id) {
    if (const auto live = weak.lock()) commands::note_human_input(*live, host_id);
  };
  return remote::frame_ws::spawn_frame_ws_server_on_handle(runtime.executor(), std::move(lookup),
                                                           state->frame_ws_tickets, std::move(limits));
}

std::uint16_t ProgramSetupServices::spawn_frame_ws_server() {
  return spawn_frame_ws_server_for(runtime_, built_, frame_page_origins_);
}

void ProgramSetupServices::store_frame_ws_port(std::uint16_t port) { built_->frame_ws_port.store(port); }

void ProgramSetupServices::set_auth_pending_notifier() {
  built_->controller->auth_pending_notifier.set(
      make_auth_pending_notifier(events_, cancel_through(built_->controller), built_->agent_connects));
}

void ProgramSetupServices::attach_app_handle_to_agent_host() {
  built_->agent_host->attach_shell(make_program_host_shell(events_, runtime_));
}

void ProgramSetupServices::append_pending_package_paths(const std::vector<std::string>& paths) {
  built_->pending_hand_over.append_package_paths(paths);
}

void ProgramSetupServices::replace_pending_launch_uri(proto::url::RemoteAppLaunchUri link) {
  built_->pending_hand_over.replace_launch_uri(std::move(link));
}

void ProgramSetupServices::replace_pending_qr_login_uri(std::string link) {
  built_->pending_hand_over.replace_qr_login_uri(std::move(link));
}

void ProgramSetupServices::spawn_standalone_remote_window(proto::url::RemoteAppLaunchUri link) {
  runtime_.spawn([](std::shared_ptr<Shared> shared, std::shared_ptr<AppEvents> events,
                    proto::url::RemoteAppLaunchUri link) -> asio::awaitable<void> {
    if (auto state = shared->get()) app::spawn_standalone_remote_window(state->pending_hand_over, *events, link);
    co_return;
  }(shared_, events_, std::move(link)));
}

void ProgramSetupServices::spawn_mcp_gateway() {
  const auto state = shared_->get();
  if (!state) return;
  state->mcp_gateway_switch->load_policy_once(state->data_dir);
  if (state->mcp_gateway_switch->enabled()) (void)spawn_mcp_gateway_for(state, frame_page_origins_);
}

void ProgramSetupServices::try_auto_restore_agent_hosting() {
  if (const auto state = shared_->get()) commands::try_auto_restore_agent_hosting(*state);
}

void ProgramSetupServices::spawn_housekeeping_loop() {
  HousekeepingStateLookup lookup = [shared = shared_]() -> std::shared_ptr<HousekeepingState> {
    auto state = shared->get();
    if (!state) return nullptr;
    return std::make_shared<RemoteAppStateHousekeeping>(std::move(state));
  };
  runtime_.spawn(run_housekeeping_loop(
      std::make_shared<Housekeeping>(std::move(lookup), events_, HousekeepingClock{}, page_announcer_)));
}

std::shared_ptr<RemoteAppState> ProgramSetupServices::managed_state() const { return shared_->get(); }

ProgramReadiness ProgramSetupServices::readiness() const {
  const auto state = shared_->get();
  if (!state) return {};
  return {state->frame_ws_port.load(), state->agent_host->trp_port(),
          state->mcp_gateway_port.load(std::memory_order_acquire)};
}

void ProgramSetupServices::stop_hosting() {
  if (const auto state = shared_->get()) {
    state->agent_host->stop_lan_listener();
    // The last chance for a revocation the disk did not take before: unsaved, the next
    // start would trust the controller again.
    state->agent_host->save_unsaved_revocations();
  }
}

}  // namespace tavo::app::startup
