#include "app/agent/known_devices.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <boost/json/parse.hpp>

#include "app/connect/mesh_peers_cache.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/async.hpp"
#include "base/utf8.hpp"
#include "json/writer.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/mesh_api.hpp"
#include "remote/cloud/private_node.hpp"
#include "remote/vault/bookmarks.hpp"

namespace tavo::app::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pc = proto::cloud;
using boost::json::object;
using remote::client::TrpRemoteClient;

std::string_view transport_kind_text(const TrpRemoteClient& client) {
  if (!client.via_relay()) return pc::transport_path_kind_json(pc::TransportPathKind::DirectP2p);
  return pc::transport_path_kind_json(client.relay_kind() == 2 ? pc::TransportPathKind::SelfHostedRelay
                                                               : pc::TransportPathKind::OfficialRelay);
}

// Keys are inserted in ascending order: the rows go out as they are built.
object connected_row(const TrpRemoteClient& client) {
  return object{
      {"connected", true},
      {"host_id", client.host_id()},
      {"host_name", client.host_name()},
      {"online", true},
      {"platform", client.host_platform()},
      {"rtt_ms", client.live_rtt_ms()},
      {"targets", json::write_value(client.cached_targets())},
      {"transport_kind", transport_kind_text(client)},
  };
}

// The targets a lease's node lists; none when the node keeps no array of them.
boost::json::value lease_node_targets(const AuthorizedSessionLease& lease) {
  if (!lease.mesh_node) return boost::json::array{};
  boost::system::error_code ec;
  boost::json::value node = boost::json::parse(lease.mesh_node->listed.text(), ec);
  if (ec || !node.is_object()) return boost::json::array{};
  auto* targets = node.as_object().if_contains("targets");
  if (!targets || !targets->is_array()) return boost::json::array{};
  return std::move(*targets);
}

object lease_row(const AuthorizedSessionLease& lease) {
  return object{
      {"addr", lease.addr ? boost::json::value(*lease.addr) : boost::json::value(nullptr)},
      {"connected", false},
      {"has_pinned_host_key", lease.host_identity_pubkey_hex.has_value()},
      {"has_saved_credential", lease.sealed_pin.has_value()},
      {"host_id", lease.host_id},
      {"host_name", lease.host_name},
      {"platform", lease.platform},
      {"source", "authorized_session_lease"},
      {"targets", lease_node_targets(lease)},
  };
}

object bookmark_row(const remote::vault::SavedHostBookmark& b) {
  return object{
      {"addr", b.addr},
      {"connected", false},
      {"has_pinned_host_key", b.host_identity_pubkey_hex.has_value()},
      {"has_saved_credential", b.security_pin.has_value()},
      {"host_id", b.host_id},
      {"host_name", b.host_name},
      {"source", "saved_bookmark"},
  };
}

object cache_row(const pc::MeshNodeSummary& node) {
  boost::json::array lan_addrs(node.lan_addrs.begin(), node.lan_addrs.end());
  return object{
      {"connected", false},
      {"host_id", node.device_id},
      {"host_name", node.display_name},
      {"lan_addrs", std::move(lan_addrs)},
      {"online", node.online},
      {"platform", node.os_platform},
      {"requires_pin", node.requires_pin},
      {"source", "cloud_mesh_cache"},
      {"targets", json::write_value(node.targets)},
  };
}

// Whether the cache was written within `fresh_for`; a time in the future is not fresh.
bool cache_is_fresh(const fs::path& path, std::chrono::milliseconds fresh_for) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return false;
  const auto now = fs::file_time_type::clock::now();
  return written <= now && now - written <= fresh_for;
}

void merge_nodes(std::vector<pc::MeshNodeSummary>& merged, std::set<std::string, std::less<>>& seen,
                 std::vector<pc::MeshNodeSummary> nodes, const std::string& own_id) {
  for (auto& node : nodes) {
    if (node.device_id == own_id || !seen.insert(node.device_id).second) continue;
    merged.push_back(std::move(node));
  }
}

}  // namespace

std::vector<object> list_known_devices(RemoteAppState& state) {
  std::vector<object> rows;
  std::set<std::string, std::less<>> seen;
  for (const auto& [id, client] : state.clients->entries()) {
    if (!client->is_connected()) continue;
    seen.insert(client->host_id());
    rows.push_back(connected_row(*client));
  }
  for (const auto& lease : state.session_leases.unexpired_leases()) {
    if (seen.insert(lease.host_id).second) rows.push_back(lease_row(lease));
  }
  state.bookmarks.read([&](const std::vector<remote::vault::SavedHostBookmark>& list) {
    for (const auto& b : list)
      if (seen.insert(b.host_id).second) rows.push_back(bookmark_row(b));
  });
  if (auto cached = connect::read_mesh_peers_cache(state.data_dir)) {
    for (const auto& node : *cached) {
      if (node.device_id == state.device_id || !seen.insert(node.device_id).second) continue;
      rows.push_back(cache_row(node));
    }
  }
  return rows;
}

asio::awaitable<void> refresh_known_devices(RemoteAppState& state, KnownDeviceLimits limits) {
  if (cache_is_fresh(state.data_dir / connect::kMeshPeersCacheName, limits.fresh_for)) co_return;
  std::optional<std::pair<std::string, std::string>> session;
  {
    const AccountSessionView view = state.account.view();
    if (view.cloud_url && view.access_token && !trim_white_space(*view.cloud_url).empty() &&
        !trim_white_space(*view.access_token).empty())
      session.emplace(*view.cloud_url, *view.access_token);
  }
  const auto config = state.account.standby_config();

  std::vector<pc::MeshNodeSummary> merged;
  std::set<std::string, std::less<>> seen;
  bool from_cloud = false;
  if (session) {
    if (auto cloud = remote::cloud::CloudClient::create(&state.cloud_caches->http_clients, session->first)) {
      auto listed = co_await with_timeout(remote::cloud::list_nodes(*cloud, session->second), limits.cloud_list,
                                          std::string("MESH_DIRECTORY_TIMEOUT: no node list in time"));
      if (listed) {
        merge_nodes(merged, seen, std::move(listed->entries), state.device_id);
        from_cloud = true;
      }
    }
  }
  if (config) {
    auto peers = co_await with_timeout(
        remote::cloud::list_private_node_peers(state.private_node_peers, &state.cloud_caches->http_clients, config->ws_url, config->access_token),
        limits.private_list, std::string("PRIVATE_PEERS_TIMEOUT: no peer list in time"));
    if (peers) merge_nodes(merged, seen, std::move(*peers), state.device_id);
  }
  if (merged.empty()) co_return;
  const auto write = [&] { connect::write_mesh_peers_cache(state.data_dir, merged); };
  // The account's directory belongs to its session: a sign-out meanwhile deleted the file
  // and must not find it back.
  if (from_cloud) {
    (void)state.account.while_cloud_session_is(session->first, session->second, write);
  } else {
    write();
  }
}

}  // namespace tavo::app::agent
