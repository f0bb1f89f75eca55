#include "app/commands/network.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "app/commands/answers.hpp"
#include "app/connect/host_sessions.hpp"
#include "app/state/cloud_seams.hpp"
#include "app/state/nic_hash.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/utf8.hpp"
#include "proto/cloud/hex_digest.hpp"
#include "remote/client/trp_remote_client.hpp"

namespace tavo::app::commands {

namespace asio = boost::asio;
using remote::client::TrpRemoteClient;
using remote::discovery::DiscoveredPeer;

std::optional<std::string> lan_scan_account_hint(RemoteAppState& state) {
  if (const auto lease = state.account.view().lease) return proto::cloud::account_hint_for_user(lease->user_id);
  const std::optional<StandbySelfHostedConfig> standby = state.account.standby_config();
  if (!standby || !standby->access_token || trim_white_space(*standby->access_token).empty()) return std::nullopt;
  return proto::cloud::account_hint_for_user(private_node_scope_id(*standby->access_token));
}

bool lan_peer_offered(const proto::records::LanDiscoveryBeacon& beacon, std::string_view own_device_id,
                      const std::optional<std::string>& own_hint) {
  if (beacon.host_id == own_device_id) return false;
  if (own_hint && beacon.account_id_hint) return *own_hint == *beacon.account_id_hint;
  return beacon.requires_pin;
}

asio::awaitable<std::vector<DiscoveredPeer>> scan_lan_hosts_inner(RemoteAppState& state,
                                                                   std::optional<std::uint64_t> timeout_ms,
                                                                   std::uint16_t port) {
  const auto own_hint = lan_scan_account_hint(state);
  auto peers = co_await remote::discovery::scan_lan_peers(timeout_ms.value_or(kDefaultLanScanMs), port);
  std::erase_if(peers, [&](const DiscoveredPeer& p) { return !lan_peer_offered(p.beacon, state.device_id, own_hint); });
  co_return peers;
}

asio::awaitable<bool> reset_remote_network_stack_inner(RemoteAppState& state, std::optional<std::string> evict_host_id,
                                                       bool only_if_nic_changed) {
  const std::uint64_t fresh = state.nic_hash_cache.refresh();
  const std::uint64_t previous = state.local_nic_hash.exchange(fresh);
  if (only_if_nic_changed && previous != 0 && previous == fresh) co_return false;
  state.silent_upgrade_backoff.clear_all();
  std::vector<std::shared_ptr<TrpRemoteClient>> dropped;
  const std::string evict(evict_host_id ? trim_white_space(*evict_host_id) : std::string_view());
  if (!evict.empty()) {
    if (auto client = state.clients->find(evict); client && state.clients->remove(evict, client))
      dropped.push_back(std::move(client));
  }
  // An ended session is retired: the next eviction tells the front end how it ended.
  auto sweep = state.clients->retire_ended();
  for (auto& client : sweep.pushed_out) dropped.push_back(std::move(client));
  for (const auto& client : dropped) client->disconnect();
  for (const auto& [host_id, client] : sweep.connected) connect::start_udp_rebind(client);
  reset_network_transports(*state.cloud_caches);
  if (const auto mesh = state.account.mesh_agent()) mesh->reconnect_now();
  co_return true;
}

namespace {

asio::awaitable<CommandResult> scan_lan_hosts(CommandCall call) {
  co_return record_list_value(co_await scan_lan_hosts_inner(*call.state, call.args.opt_unsigned(0)));
}

asio::awaitable<CommandResult> reset_remote_network_stack(CommandCall call) {
  const bool reset = co_await reset_remote_network_stack_inner(*call.state, call.args.opt_text(0),
                                                               call.args.opt_bool(1).value_or(false));
  co_return boost::json::value(reset);
}

asio::awaitable<CommandResult> sync_dynamic_network_profile(CommandCall call) {
  std::optional<std::string> cloud_url = call.state->account.view().cloud_url;
  if (cloud_url && trim_white_space(*cloud_url).empty()) cloud_url.reset();
  TRY_CO(auto profile, co_await refresh_network_profile_from_account_cloud(call.state->cloud_caches->http_clients,
                                                                                std::move(cloud_url)));
  co_return record_value(profile);
}

constexpr AsyncBodyEntry kNetworkAsyncBodies[] = {
    {"scan_lan_hosts", &scan_lan_hosts},
    {"reset_remote_network_stack", &reset_remote_network_stack},
    {"sync_dynamic_network_profile", &sync_dynamic_network_profile},
};

}  // namespace

std::span<const AsyncBodyEntry> network_async_bodies() { return kNetworkAsyncBodies; }

}  // namespace tavo::app::commands
