#include "app/startup/setup.hpp"

#include <utility>

#include "app/base/version.hpp"
#include "base/utf8.hpp"
#include "remote/cloud/cloud_client.hpp"

namespace tavo::app::startup {

std::string net_env_message(std::span<const std::string> lan_ips,
                            const std::optional<std::string>& phys_egress) {
  std::string out = "flavor=";
  out += kBuildFlavor;
  out += " lan_ips=[";
  for (std::size_t i = 0; i < lan_ips.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += lan_ips[i];
    out += '"';
  }
  out += "] tun_active=";
  // The egress lookup finds an interface only while a tunnel is active.
  out += phys_egress ? "true" : "false";
  out += " phys_egress=";
  out += phys_egress ? *phys_egress : "None";
  return out;
}

std::string network_profile_base_url(const std::optional<std::string>& account_cloud_url) {
  if (!account_cloud_url || trim_white_space(*account_cloud_url).empty())
    return remote::cloud::cloud_trust_settings().official_api_url;
  return *account_cloud_url;
}

void run_setup_step(SetupServices& services, LaunchContext launch) {
  auto data_dir = services.app_data_dir();
  const std::filesystem::path dir = data_dir ? std::move(*data_dir) : services.fallback_data_dir();
  services.configure_audio_session();
  services.clear_active_ui_version();
  const std::string version = services.display_version();
  services.init_diagnostic_logger(kAppName, version, dir);

  const auto lan_ips = services.detect_local_lan_ips(kLanAddressPort);
  const auto egress = services.physical_egress_if_tun_active();
  services.record_info(kNetEnvTarget, net_env_message(lan_ips, egress));

  services.init_crash_hooks(kAppName, version, dir);
  services.build_state(dir, true);

  if (launch.crash_dialog) {
    // A run that only shows a crash report starts nothing else and takes no link.
    services.manage_state();
    return;
  }
  services.fill_mcp_engine();

  services.spawn_network_profile_refresh(network_profile_base_url(services.account_cloud_url()));
  services.store_frame_ws_port(services.spawn_frame_ws_server());
  services.set_auth_pending_notifier();
  services.attach_app_handle_to_agent_host();
  if (!launch.package_paths.empty()) services.append_pending_package_paths(launch.package_paths);

  // A standalone link is handed over by a task that needs the managed state: it is
  // started only once the state is managed, so it can never look for it too early.
  std::optional<proto::url::RemoteAppLaunchUri> standalone;
  if (launch.launch_uri) {
    if (launch.launch_uri->standalone)
      standalone = std::move(*launch.launch_uri);
    else
      services.replace_pending_launch_uri(std::move(*launch.launch_uri));
  }
  // Kept for the page to collect at its start, like a plain launch link; no page listens yet.
  if (launch.qr_login_uri) services.replace_pending_qr_login_uri(std::move(*launch.qr_login_uri));
  services.manage_state();
  if (standalone) services.spawn_standalone_remote_window(std::move(*standalone));
  // Before hosting resumes: the gateway skips the ports the host uses or would take.
  services.spawn_mcp_gateway();

  if (!launch.loginwindow_agent) services.try_auto_restore_agent_hosting();
  services.spawn_housekeeping_loop();
}

}  // namespace tavo::app::startup
