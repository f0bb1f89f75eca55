#include "app/connect/host_sessions.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "app/state/account_upkeep.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/utf8.hpp"
#include "remote/client/client_fast_path.hpp"
#include "remote/client/controller_context.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/e2ee/identity.hpp"
#include "remote/net/address_class.hpp"
#include "remote/net/connect_race.hpp"
#include "remote/net/local_ifaces.hpp"
#include "remote/vault/security_audit.hpp"

namespace tavo::app::connect {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using remote::client::TrpRemoteClient;
using proto::records::StreamQualityPreset;

std::uint32_t saturating_inc(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

// The host's agent binding goes with its lease; the engine is taken out of its slot first
// so that its call runs with no state lock held.
void forget_lease_and_binding(SessionLeases& leases, const McpEngineSlot& engines, std::string_view host_id) {
  leases.remove_authorized_session_lease(host_id);
  const auto engine = engines.current();
  if (engine) engine->unmark_host_bound(host_id);
}

asio::awaitable<void> rebind_detached(std::shared_ptr<TrpRemoteClient> client) {
  (void)co_await client->rebind_udp_fast_path();
}

struct PresetName {
  std::string_view text;
  StreamQualityPreset preset;
  std::optional<std::uint32_t> max_height;
};

// "low" and "ultra_low" are the page's names for the smooth preset.
constexpr std::array<PresetName, 12> kPresetNames{{
    {"p4k", StreamQualityPreset::Ultra, 2160},
    {"p2k", StreamQualityPreset::Ultra, 1440},
    {"ultra", StreamQualityPreset::Ultra, std::nullopt},
    {"p1080", StreamQualityPreset::Balanced, 1080},
    {"balanced", StreamQualityPreset::Balanced, 1080},
    {"p720", StreamQualityPreset::Smooth, 720},
    {"smooth", StreamQualityPreset::Smooth, 720},
    {"low", StreamQualityPreset::Smooth, 720},
    {"ultra_low", StreamQualityPreset::Smooth, 720},
    {"original", StreamQualityPreset::Original, std::nullopt},
    {"native", StreamQualityPreset::Original, std::nullopt},
    {"lossless", StreamQualityPreset::Original, std::nullopt},
}};

}  // namespace

TransportPathKind transport_path_kind(const TrpRemoteClient& client) {
  if (!client.via_relay()) return TransportPathKind::DirectP2p;
  return client.relay_kind() == 2 ? TransportPathKind::SelfHostedRelay : TransportPathKind::OfficialRelay;
}

ConnectedHostView connected_host_view(const TrpRemoteClient& client) {
  return ConnectedHostView{
      .host_id = client.host_id(),
      .host_name = client.host_name(),
      .host_platform = client.host_platform(),
      .addr = address_for_page(client.address()),
      .connected = client.is_connected(),
      .transport_kind = transport_path_kind(client),
      .rtt_ms = client.handshake_rtt_ms(),
      .trusted_device_enrolled = client.trusted_device_enrolled(),
      .targets = client.cached_targets(),
  };
}

std::vector<ConnectedHostView> list_connected_hosts(RemoteAppState& state, AppEvents& events) {
  evict_kicked_remote_hosts(state, events);
  // One that ended since the eviction above is retired: the next one reports it.
  const ClientsTable::Sweep sweep = state.clients->retire_ended();
  std::set<std::string, std::less<>> live;
  for (const auto& [key, client] : sweep.connected) live.insert(key);
  state.silent_upgrade_backoff.keep_only([&](const std::string& host) { return live.contains(host); });
  std::vector<ConnectedHostView> views;
  views.reserve(sweep.connected.size());
  for (const auto& [key, client] : sweep.connected) {
    views.push_back(connected_host_view(*client));
    views.back().connected = true;  // as the sweep found it
  }
  std::ranges::stable_sort(views, {}, &ConnectedHostView::host_name);
  return views;
}

void disconnect_remote_host(RemoteAppState& state, AppEvents& events, std::string_view host_id) {
  const std::string id(trim_white_space(host_id));
  state.window_streams.clear_host(id);
  state.silent_upgrade_backoff.clear(id);
  forget_lease_and_binding(state.session_leases, state.mcp_engine, id);
  if (const auto client = state.clients->take(id)) client->disconnect();
  boost::json::object payload{{"host_id", id}};
  events.emit(kManuallyDisconnectedEvent, boost::json::serialize(payload));
}

void cancel_pending_connect_auth(remote::client::ControllerContext& controller,
                                 std::optional<std::string_view> attempt_id, std::optional<std::string_view> host_id) {
  (void)controller.pending_auth.cancel(attempt_id, host_id);
}

Result<void> reset_host_trust(const std::filesystem::path& data_dir, SessionLeases& leases, const McpEngineSlot& engines,
                              remote::vault::PinnedHostStore& pinned_hosts, std::string_view host_id) {
  const std::string id(trim_white_space(host_id));
  if (id.empty()) return fail("host_id is required");
  const auto pinned = pinned_hosts.get(id);
  const std::string fingerprint = pinned ? remote::e2ee::ed25519_pubkey_fingerprint(*pinned) : "-";
  pinned_hosts.remove(id);
  forget_lease_and_binding(leases, engines, id);
  remote::vault::append_security_audit_record(data_dir, "host_trust_reset", id,
                                              "user re-trust requested; cleared pinned fp=" + fingerprint);
  return {};
}

void record_silent_upgrade_failure(SilentUpgradeBackoff& backoff, std::string_view host_id, SteadyTime now) {
  static constexpr std::array<std::chrono::seconds, 5> kWaits{8s, 20s, 45s, 120s, 300s};
  backoff.update(host_id, now, [&](SilentUpgradeBackoffState& entry) {
    entry.failure_count = saturating_inc(entry.failure_count);
    entry.not_before = now + kWaits[std::min<std::size_t>(entry.failure_count, kWaits.size()) - 1];
  });
}

bool take_rebind_turn(SilentUpgradeBackoffState& entry, SteadyTime now, bool force) {
  if (force || !entry.last_rebind) {
    entry.last_rebind = now;
    entry.rebind_count = 1;
    return true;
  }
  const std::chrono::seconds gap = entry.rebind_count <= 1 ? 30s : entry.rebind_count == 2 ? 60s : 120s;
  if (std::chrono::duration_cast<std::chrono::seconds>(now - *entry.last_rebind) < gap) return false;
  entry.last_rebind = now;
  entry.rebind_count = saturating_inc(entry.rebind_count);
  return true;
}

void maybe_rebind_udp_throttled(SilentUpgradeBackoff& table, std::string_view host_id,
                                const std::shared_ptr<TrpRemoteClient>& client, bool force, SteadyTime now) {
  if (!force && client->is_udp_active()) {
    table.update_existing(host_id, [](SilentUpgradeBackoffState& entry) { entry.rebind_count = 0; });
    return;
  }
  bool rebind = false;
  table.update(host_id, now, [&](SilentUpgradeBackoffState& entry) { rebind = take_rebind_turn(entry, now, force); });
  if (rebind) start_udp_rebind(client);
}

// The re-bind creates its socket on the executor it runs on: the fast path's own, so the
// new socket lives as long as the session's runtime, whichever thread asked for it.
void start_udp_rebind(const std::shared_ptr<TrpRemoteClient>& client) {
  const auto fast_path = client->fast_path();
  if (!fast_path) return;  // nothing to re-bind
  const auto socket = fast_path->endpoint()->socket();
  if (!socket) return;
  asio::co_spawn(asio::make_strand(socket->get_executor()), rebind_detached(client), asio::detached);
}

bool is_private_lan_endpoint_str(std::string_view endpoint) {
  const std::string_view text = trim_white_space(endpoint);
  if (text.starts_with("ws://") || text.starts_with("wss://")) return false;
  const auto parsed = remote::net::parse_socket_addr(text);
  if (!parsed) return false;
  const asio::ip::address a = parsed->address();
  if (a.is_v6()) return a.to_v6().is_loopback();
  const auto v4 = a.to_v4();
  return v4.to_bytes()[0] == 127 || (remote::net::is_private_lan_ipv4(v4) && !remote::net::is_cgnat_or_sdwan_ipv4(v4));
}

std::pair<StreamQualityPreset, std::optional<std::uint32_t>> parse_stream_quality_preset_arg(
    std::string_view preset, std::optional<std::uint32_t> max_height) {
  const std::string name = ascii_lower(trim_white_space(preset));
  std::pair<StreamQualityPreset, std::optional<std::uint32_t>> out{StreamQualityPreset::Auto, std::nullopt};
  const auto it = std::ranges::find(kPresetNames, std::string_view(name), &PresetName::text);
  if (it != kPresetNames.end()) out = {it->preset, it->max_height};
  if (max_height && *max_height != 0) out.second = std::clamp<std::uint32_t>(*max_height, 720, 4320);
  return out;
}

}  // namespace tavo::app::connect
