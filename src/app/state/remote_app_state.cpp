#include "app/state/remote_app_state.hpp"

#include <utility>

#include "app/base/device_name.hpp"
#include "app/base/small_file.hpp"
#include "app/state/account_session.hpp"
#include "app/state/nic_hash.hpp"
#include "app/state/run_events.hpp"
#include "app/state/ui_preferences.hpp"
#include "base/async_lock.hpp"
#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "base/watch_flag.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/cloud/lease_check.hpp"
#include "remote/e2ee/identity.hpp"
#include "remote/net_profile/profile_store.hpp"
#include "remote/vault/data_dir.hpp"

namespace tavo::app {
namespace {

namespace fs = std::filesystem;

// A device id is 21 bytes; anything near this bound is not one of ours, yet still taken.
constexpr std::size_t kMaxDeviceIdBytes = 64 * 1024;

/// This device's id, made and stored when the file gives none.
std::string load_or_create_device_id(const fs::path& data_dir) {
  if (auto id = read_device_id(data_dir)) return std::move(*id);
  std::string id = new_device_id();
  // The program's start stores the id before it builds the state and stops when it cannot
  // (startup/device_identity.hpp); a state built without that start (a bridge, a test) runs
  // with the new id all the same.
  (void)write_small_file(data_dir / kDeviceIdFile, id);
  return id;
}

/// The host identity's public key; a key for this run only when none can be stored.
std::string host_identity_public_key(const fs::path& data_dir, remote::e2ee::ControllerIdentities& identities) {
  if (auto key = remote::e2ee::HostIdentityKeypair::load_or_generate(data_dir)) {
    // The account's lease names this key: connections presenting it sign with it.
    identities.set_lease_identity(remote::e2ee::ControllerIdentityKeypair::same_key_as(*key));
    return key->pubkey_hex();
  }
  if (auto key = remote::e2ee::HostIdentityKeypair::generate_ephemeral()) return key->pubkey_hex();
  return {};
}

bool lease_in_force(const proto::records::DeviceMeshLease& lease, std::uint64_t now_ms) {
  return lease.issued_at_ms <= now_ms && now_ms < lease.expires_at_ms;
}

std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> read_device_id(const fs::path& data_dir) {
  const auto text = read_small_file(data_dir / kDeviceIdFile, kMaxDeviceIdBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  const std::string_view id = trim_white_space(*text);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::string new_device_id() {
  return std::string(kDeviceIdPrefix) + uuid_simple(random_uuid_v4()).substr(0, 12);
}

struct RemoteAppState::Parts {
  std::string device_id;
  std::string host_public_key_hex;
  std::vector<remote::vault::SavedHostBookmark> bookmarks;
  AccountSessionView account;
  std::shared_ptr<LocalAgentHostBackend> agent_host;
  std::optional<StandbySelfHostedConfig> standby;
  std::shared_ptr<CloudMeshHandle> cloud_mesh;
  std::uint64_t local_nic_hash = 0;
  MeshAgentSpawner spawn_mesh_agent;
  std::shared_ptr<remote::frame_ws::FrameWsTicketStore> tickets;
  SilentUpgradeLimits silent_upgrade_limits;
  std::shared_ptr<remote::client::ControllerContext> controller;
  std::optional<proto::records::DeviceMeshLease> active_lease;
  std::shared_ptr<McpGatewaySwitch> mcp_gateway_switch;
  std::shared_ptr<McpOneTimePins> mcp_one_time_pins;
  std::shared_ptr<remote::cloud::CloudCaches> cloud_caches;
};

RemoteAppState::RemoteAppState(fs::path dir, Parts parts)
    : data_dir(std::move(dir)),
      device_id(std::move(parts.device_id)),
      host_public_key_hex(std::move(parts.host_public_key_hex)),
      local_nic_hash(parts.local_nic_hash),
      controller(std::move(parts.controller)),
      cloud_caches(std::move(parts.cloud_caches)),
      silent_upgrade_limits(parts.silent_upgrade_limits),
      frame_ws_tickets(std::move(parts.tickets)),
      bookmarks(data_dir, std::move(parts.bookmarks)),
      self_hosted_relays(data_dir, cloud_caches->self_hosted_authorities),
      session_leases(data_dir),
      account(AccountStore::Device{data_dir, device_id, host_public_key_hex, parts.agent_host,
                                   std::move(parts.spawn_mesh_agent), cloud_caches},
              std::move(parts.account), std::move(parts.cloud_mesh), std::move(parts.standby)),
      agent_host(std::move(parts.agent_host)),
      mcp_gateway_switch(std::move(parts.mcp_gateway_switch)),
      mcp_one_time_pins(std::move(parts.mcp_one_time_pins)) {
  account.set_active_lease(std::move(parts.active_lease));
  nic_hash_cache.store(local_nic_hash.load(), NicHashCache::Clock::now());
}

RemoteAppState::~RemoteAppState() = default;

// The steps run in this order on purpose: the vault's process-wide tables before the
// identities that use them, the account before the lease it makes active, the local host
// before the relay settings that mark it, and the temporary-trust reset before the cloud
// session is resumed, so that a one-run sign-in never survives a restart.
std::shared_ptr<RemoteAppState> RemoteAppState::build(fs::path data_dir, RemoteAppStateOptions options) {
  make_private_folder(data_dir);

  Parts parts;
  parts.mcp_gateway_switch = std::make_shared<McpGatewaySwitch>();
  parts.mcp_gateway_switch->sync_from_disk(data_dir);
  parts.mcp_one_time_pins =
      options.mcp_one_time_pins ? std::move(options.mcp_one_time_pins) : std::make_shared<McpOneTimePins>();
  (void)remote::net_profile::init_network_profile_cache(data_dir);

  parts.controller = std::make_shared<remote::client::ControllerContext>(data_dir);
  (void)parts.controller->identities.load(data_dir);
  parts.cloud_caches = std::make_shared<remote::cloud::CloudCaches>();
  // One set of network caches for the program: the controller's connects, the host's
  // dials and the cloud side meet in the same relay meters and marks, and learn the
  // device's UDP paths once.
  parts.controller->net = parts.cloud_caches->net;
  parts.controller->udp_paths = parts.cloud_caches->udp_paths;
  parts.device_id = load_or_create_device_id(data_dir);
  parts.host_public_key_hex = host_identity_public_key(data_dir, parts.controller->identities);
  parts.bookmarks = remote::vault::load_saved_host_bookmarks(data_dir);
  init_cloud_authority_cache_dir(data_dir);
  AccountSessionView account = load_account(data_dir);
  parts.active_lease = account.lease;
  const std::string device_name = resolve_local_device_name(data_dir);

  LocalAgentHostConfig host_config;
  host_config.device_id = parts.device_id;
  host_config.device_name = device_name;
  host_config.platform = "ios";
  host_config.staging_dir = data_dir / "staging";
  host_config.server_options.net_caches = parts.cloud_caches->net;
  host_config.server_options.udp_paths = parts.cloud_caches->udp_paths;
  host_config.server_options.host_mux = parts.cloud_caches->host_mux;
  // Only a lease its cloud signed for this very device binds the host to an account.
  if (lease_binds_this_device(account.lease, account.cloud_url, parts.device_id, parts.host_public_key_hex,
                              options.now_ms())) {
    host_config.bound_user_id = account.lease->user_id;
  }
  if (options.adjust_agent_host) options.adjust_agent_host(host_config);
  parts.agent_host = LocalAgentHostBackend::create(std::move(host_config));

  set_prefer_official_relay_only(load_ui_preferences(data_dir).prefer_official_relay_only);

  remote::cloud::SelfHostedAuthorities& trusted = parts.cloud_caches->self_hosted_authorities;
  parts.standby = options.load_standby_self_hosted(trusted, data_dir);
  // Both files are read even when the first decides the flag: reading them is what makes
  // their relays trusted.
  const bool relays_listed = !options.load_self_hosted_relays(trusted, data_dir).empty();
  parts.agent_host->set_self_hosted_enforced(parts.standby.has_value() || relays_listed);

  if (account.trust_mode == "temporary") {
    clear_cloud_session(data_dir);
    account = AccountSessionView{};
    (void)save_account(data_dir, account);  // without a session file, no sign-in survives anyway
    parts.active_lease.reset();
    // The host was bound to the account just reset: a one-run sign-in must not leave this
    // device admitting that account's controllers after the restart.
    parts.agent_host->set_bound_user_id(std::nullopt);
  }

  if (auto session = options.load_cloud_session(data_dir)) {
    parts.active_lease = session->lease;
    std::optional<std::string> refresh_token = non_empty(session->refresh_token);
    if (lease_in_force(session->lease, options.now_ms())) {
      account.signed_in = true;
      account.email = session->lease.email;
      account.cloud_url = session->cloud_base_url;
      account.device_id = parts.device_id;
      account.access_token = session->access_token;
      account.refresh_token = std::move(refresh_token);
      account.lease = session->lease;
      // In force by its times is not enough to bind the host: the lease must verify under
      // the trusted key and name this device. One that does not is shown on the account
      // card; the agent still starts and the cloud decides.
      const auto trust = remote::cloud::check_own_lease(
          session->lease, session->cloud_base_url,
          remote::cloud::OwnDevice{parts.device_id, parts.host_public_key_hex}, options.now_ms());
      const bool binds = trust && *trust == remote::cloud::LeaseTrust::verified;
      if (!trust) account.cloud_error = trust.error();
      parts.agent_host->set_bound_user_id(binds ? std::optional(session->lease.user_id) : std::nullopt);

      MeshDeviceRegistration registration;
      registration.device_id = parts.device_id;
      registration.display_name = resolve_local_device_name(data_dir);
      registration.os_platform = "ios";
      registration.node_kind = "android_device";
      registration.apk_flavor = "full";
      registration.public_key_hex = parts.host_public_key_hex;
      registration.requires_pin = parts.agent_host->requires_pin();
      if (options.start_mesh_agent) {
        // Not hosting yet (port 0): the hosting start re-announces with the host.
        parts.cloud_mesh = options.spawn_cloud_mesh_agent(parts.cloud_caches, session->cloud_base_url,
                                                          session->access_token, std::move(registration), nullptr);
      }
    } else if (refresh_token) {
      account.signed_in = false;
      account.email = session->lease.email;
      account.cloud_url = session->cloud_base_url;
      account.device_id = parts.device_id;
      account.refresh_token = std::move(refresh_token);
    }
  }

  if (parts.standby && !account.lease && parts.standby->access_token) {
    const std::string_view token = trim_white_space(*parts.standby->access_token);
    if (!token.empty()) parts.agent_host->set_bound_user_id(private_node_scope_id(token));
  }
  parts.account = std::move(account);

  parts.local_nic_hash = compute_local_nic_hash_uncached();
  parts.spawn_mesh_agent = std::move(options.spawn_cloud_mesh_agent);
  parts.tickets = std::make_shared<remote::frame_ws::FrameWsTicketStore>();
  parts.silent_upgrade_limits = options.silent_upgrade_limits;
  return std::shared_ptr<RemoteAppState>(new RemoteAppState(std::move(data_dir), std::move(parts)));
}

std::shared_ptr<RemoteAppState> RemoteAppState::with_data_dir_opts(fs::path data_dir, bool start_mesh_agent) {
  RemoteAppStateOptions options;
  options.start_mesh_agent = start_mesh_agent;
  return build(std::move(data_dir), std::move(options));
}

std::shared_ptr<RemoteAppState> RemoteAppState::with_data_dir(fs::path data_dir) {
  return with_data_dir_opts(std::move(data_dir), true);
}

std::shared_ptr<RemoteAppState> RemoteAppState::with_data_dir_headless_mcp(
    fs::path data_dir, std::shared_ptr<McpOneTimePins> one_time_pins) {
  RemoteAppStateOptions options;
  options.start_mesh_agent = false;
  options.mcp_one_time_pins = std::move(one_time_pins);
  auto state = build(std::move(data_dir), std::move(options));
  // No page here: agent attempts are told of their host's approval, any other wait for a
  // credential ends as one nobody can answer.
  state->controller->auth_pending_notifier.set(
      make_auth_pending_notifier(nullptr, cancel_through(state->controller), state->agent_connects));
  return state;
}

std::shared_ptr<RemoteAppState> RemoteAppState::with_default_data_dir() {
  return with_data_dir(remote::vault::resolve_remote_data_dir());
}

}  // namespace tavo::app
