#include "app/connect/connect.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "app/base/device_name.hpp"
#include "app/connect/host_sessions.hpp"
#include "app/connect/late_win.hpp"
#include "app/state/account_session.hpp"
#include "app/state/account_upkeep.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/async.hpp"
#include "base/async_lock.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "json/raw_json.hpp"
#include "proto/cloud/mesh_registration.hpp"
#include "remote/client/connect.hpp"
#include "remote/client/connect_request.hpp"
#include "remote/client/controller_context.hpp"
#include "remote/client/stream_requests.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/cloud/mesh_api.hpp"
#include "remote/cloud/private_node.hpp"
#include "remote/cloud/self_hosted_path.hpp"
#include "remote/cloud/session_telemetry.hpp"
#include "remote/cloud/smart_connect.hpp"
#include "remote/discovery/lan_discovery.hpp"
#include "remote/e2ee/zeroize.hpp"
#include "remote/preflight/udp_path_caches.hpp"
#include "remote/vault/bookmarks.hpp"

namespace tavo::app::connect {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using remote::client::ConnectRequest;
using remote::client::SecretText;
using remote::client::TrpRemoteClient;
using remote::vault::SavedHostBookmark;
namespace pc = proto::cloud;

constexpr auto kDirectoryLimit = 1800ms;
constexpr auto kPrivatePeersLimit = 1500ms;
constexpr auto kSilentProbeLimit = 2800ms;

// The trimmed text, none when nothing is left.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Who this controller is to a host: the account's lease and user id, else the
// private-node scope of a private-cloud configuration with a key. `with_lease` false keeps
// the lease itself back (its user id still goes).
ConnectRequest account_connect_request(RemoteAppState& state, std::string address, const std::optional<SecretText>& pin,
                                       const ConnectAs& as = {}, bool with_lease = true) {
  ConnectRequest r = connect_request(state, as, std::move(address), pin);
  r.lease = state.account.view().lease;
  if (r.lease) {
    r.account_user_id = r.lease->user_id;
  } else {
    const auto config = state.account.standby_config();
    if (config && non_blank(config->access_token)) r.account_user_id = private_node_scope_id(*config->access_token);
  }
  if (!with_lease) r.lease.reset();
  return r;
}

// The identity key a bookmark pinned, by `pick`; none when no bookmark matches or it holds none.
template <class Pick>
std::optional<std::string> bookmark_key(RemoteAppState& state, Pick pick) {
  std::optional<std::string> key;
  state.bookmarks.read([&](const std::vector<SavedHostBookmark>& list) {
    if (const auto it = std::ranges::find_if(list, pick); it != list.end()) key = it->host_identity_pubkey_hex;
  });
  return key;
}

void remember_bookmark(RemoteAppState& state, const TrpRemoteClient& client, const std::string& addr,
                       const std::optional<SecretText>& pin) {
  SavedHostBookmark b{
      .host_id = client.host_id(),
      .host_name = client.host_name(),
      .addr = addr,
      .security_pin = std::nullopt,
      .host_identity_pubkey_hex = std::nullopt,
  };
  // A host that enrolled this controller needs no PIN any more.
  if (pin && !client.trusted_device_enrolled()) b.security_pin = std::string(pin->view());
  if (!client.host_identity_key().empty()) b.host_identity_pubkey_hex = client.host_identity_key();
  // The session is up either way; a bookmark the disk did not take is not listed as saved.
  if (auto kept = state.bookmarks.remember(std::move(b)); !kept) {
    TAVO_LOG(log::Level::warn, "tavo::app::connect", "the host was not remembered", {log::field("error", kept.error())});
  }
}

// Puts `fresh` in the place of `old` when `old` is still the stored, connected session:
// the streams move over, the lease is recorded without a PIN (with the node the upgrade
// used, if any), the back-off goes and the old session is closed. Otherwise `fresh` is
// closed and none answered.
asio::awaitable<std::optional<ConnectedHostView>> swap_in(RemoteAppState& state, const std::string& host_key,
                                                          const std::shared_ptr<TrpRemoteClient>& old,
                                                          const std::shared_ptr<TrpRemoteClient>& fresh,
                                                          std::optional<MeshNodeSummary> node = std::nullopt) {
  co_await remote::client::clone_stream_state_from(*fresh, *old);
  ConnectedHostView view = connected_host_view(*fresh);
  view.transport_kind = TransportPathKind::DirectP2p;
  if (!state.clients->replace(host_key, old, fresh)) {
    fresh->disconnect();
    co_return std::nullopt;
  }
  state.session_leases.record_authorized_session_lease(*fresh, fresh->address(), std::move(node), std::nullopt,
                                                       std::nullopt);
  state.silent_upgrade_backoff.clear(host_key);
  old->disconnect();
  co_return view;
}

// An upgrade dials addresses that only claim to be the host, so the live session's
// verified key is pinned under the host id first: a claimant can never get its own key
// pinned, and the connect refuses one presenting another. False when the live session
// has no key or the pin store holds another one.
bool pin_live_host_key(RemoteAppState& state, const std::string& host_key, const TrpRemoteClient& old) {
  return !old.host_identity_key().empty() &&
         state.controller->pinned_hosts.verify_or_pin(host_key, old.host_identity_key(), std::nullopt).has_value();
}

// Whether `fresh` is the host of the live session `old`: the host id, the live session's
// key and the key the host's bookmark pinned (if any).
bool is_same_host(RemoteAppState& state, const std::string& host_key, const TrpRemoteClient& old,
                  const TrpRemoteClient& fresh) {
  const auto bookmarked = bookmark_key(state, [&](const SavedHostBookmark& b) { return b.host_id == host_key; });
  return fresh.host_id() == host_key && !old.host_identity_key().empty() &&
         fresh.verify_pinned_host_identity(old.host_identity_key()) &&
         (!bookmarked || fresh.verify_pinned_host_identity(*bookmarked));
}

// What an upgrade attempt knows of the account: its cloud (and a client for it), token,
// lease, and the identity the host is told.
struct UpgradeAccount {
  std::optional<std::string> cloud_url;
  std::optional<remote::cloud::CloudClient> cloud;
  std::optional<std::string> access_token;
  std::optional<proto::records::DeviceMeshLease> lease;
  std::optional<std::string> identity;
};

UpgradeAccount upgrade_account(RemoteAppState& state, const std::optional<StandbySelfHostedConfig>& config) {
  UpgradeAccount a;
  {
    const AccountSessionView stored = state.account.view();
    a.cloud_url = stored.cloud_url;
    a.access_token = stored.access_token;
    a.lease = stored.lease;
  }
  if (a.lease) {
    a.identity = a.lease->user_id;
  } else if (config && !a.cloud_url) {
    a.identity = private_node_scope_id(config->access_token);
  }
  if (a.cloud_url) {
    if (auto cloud = remote::cloud::CloudClient::create(&state.cloud_caches->http_clients, *a.cloud_url)) a.cloud = std::move(*cloud);
  }
  return a;
}

// The relayed host as a node: the account directory's entry, else the private node's,
// else one made up from the live session (the port the hosts listen on, no addresses, the
// live session's key as the node's).
asio::awaitable<pc::MeshNodeSummary> relayed_host_node(const std::string& host_key, const TrpRemoteClient& old,
                                                       const UpgradeAccount& account,
                                                       const std::optional<StandbySelfHostedConfig>& config,
                                                       remote::cloud::PrivateNodePeerCache& listings,
                                                       remote::cloud::CloudHttpClients* clients, bool pin_given) {
  if (account.cloud && account.access_token && !trim_white_space(*account.access_token).empty()) {
    auto listed = co_await with_timeout(remote::cloud::list_nodes(*account.cloud, *account.access_token),
                                        kDirectoryLimit, std::string("MESH_DIRECTORY_TIMEOUT: no node list in time"));
    if (listed) {
      for (auto& node : listed->entries)
        if (node.device_id == host_key) co_return std::move(node);
    }
  }
  if (config) {
    auto peers = co_await with_timeout(
        remote::cloud::list_private_node_peers(listings, clients, config->ws_url, config->access_token), kPrivatePeersLimit,
        std::string("PRIVATE_PEERS_TIMEOUT: no peer list in time"));
    if (peers) {
      for (auto& node : *peers)
        if (node.device_id == host_key) co_return std::move(node);
    }
  }
  pc::MeshNodeSummary node;
  node.device_id = host_key;
  node.user_id = account.identity.value_or(std::string());
  node.display_name = old.host_name();
  node.os_platform = old.host_platform();
  node.node_kind = proto::records::RemoteNodeKind::WindowsDesktop;
  node.online = true;
  node.trp_port = kDefaultHostPort;
  node.requires_pin = pin_given;
  node.targets = old.cached_targets();
  if (!old.host_identity_key().empty()) node.public_key_hex = old.host_identity_key();
  co_return node;
}

// The relay half of the upgrade: a silent direct probe of the smart connect (2.8 s) to the
// relayed host; its session is swapped in only when it is that host with the relayed
// session's key. A failed or refused probe counts in the host's back-off.
asio::awaitable<std::optional<ConnectedHostView>> upgrade_relay_to_direct(RemoteAppState& state,
                                                                          const std::string& host_key,
                                                                          const std::shared_ptr<TrpRemoteClient>& old,
                                                                          std::optional<SecretText> pin,
                                                                          bool nic_changed) {
  const auto config = state.account.standby_config();
  const UpgradeAccount account = upgrade_account(state, config);
  Result<remote::cloud::SmartConnectWin> won = fail(std::string("HOST_IDENTITY_MISMATCH: no key to expect"));
  pc::MeshNodeSummary node;
  // Without a key to expect nothing is probed, so the node is not looked up either.
  if (pin_live_host_key(state, host_key, *old)) {
    node = co_await relayed_host_node(host_key, *old, account, config, state.private_node_peers,
                                      &state.cloud_caches->http_clients, pin.has_value());
    remote::cloud::SmartConnectInputs in = smart_connect_inputs(state, {}, node, pin);
    pin.reset();
    in.cloud_client = account.cloud;
    in.access_token = account.access_token;
    in.account_user_id = account.identity;
    in.lease = account.lease;
    in.silent = true;
    won = co_await with_timeout(close_if_abandoned(remote::cloud::smart_connect_mesh_node_internal(std::move(in))),
                                kSilentProbeLimit,
                                std::string("SILENT_UPGRADE_TIMEOUT: no direct path in time"));
  }
  if (!won) {
    record_silent_upgrade_failure(state.silent_upgrade_backoff, host_key);
    maybe_rebind_udp_throttled(state.silent_upgrade_backoff, host_key, old, nic_changed);
    co_return std::nullopt;
  }
  if (!is_same_host(state, host_key, *old, *won->client)) {
    won->client->disconnect();
    record_silent_upgrade_failure(state.silent_upgrade_backoff, host_key);
    co_return std::nullopt;
  }
  remote::cloud::maybe_spawn_p2p_session_telemetry(account.cloud, account.access_token, state.device_id,
                                                   controller_name(state, {}), pc::kOwnOsPlatform, node.device_id, won->client,
                                                   won->kind);
  co_return co_await swap_in(state, host_key, old, won->client, listed_node(node));
}

}  // namespace

asio::awaitable<Result<ConnectedHostView>> connect_remote_host_inner(RemoteAppState& state, std::string addr,
                                                                    std::optional<std::string> security_pin,
                                                                    bool remember) {
  std::optional<SecretText> pin = take_typed_pin(security_pin);
  TRY_CO(const std::string address, read_host_address(addr));
  TRY_CO(auto lock, co_await lock_host(state, host_lock_key(std::nullopt, address)));
  // The adoption wipes its PIN; ours stays for the bookmark.
  TRY_CO(auto connected,
         co_await connect_address(state, {},
                                  AddressDial{.typed = address,
                                              .pin = pin ? std::optional<SecretText>(std::string(pin->view()))
                                                         : std::nullopt,
                                              .lock = std::move(lock)}));
  ConnectedHostView view = std::move(connected.view);
  if (connected.joined) {
    // The session open at the address is joined: nothing checked the typed PIN, so the
    // answer says so and a bookmark asked for is saved without it (a PIN saved for the host
    // before, which its host accepted, stays).
    view.joined_live_session = true;
    if (remember) remember_bookmark(state, *connected.client, address, saved_pin(state, connected.client->host_id()));
  } else if (remember) {
    remember_bookmark(state, *connected.client, address, pin);
  }
  co_return view;
}

asio::awaitable<Result<Connected>> connect_address(RemoteAppState& state, const ConnectAs& as, AddressDial dial) {
  TRY_CO(const std::string address, read_host_address(dial.typed));
  const auto here = [&](const TrpRemoteClient& c) {
    return (!dial.expected_host_id || c.host_id() == *dial.expected_host_id) && same_host_address(c.address(), address);
  };
  if (const auto live = state.clients->find_connected(here)) {
    ConnectedHostView view = connected_host_view(*live);
    view.addr = address;
    view.connected = true;
    co_return Connected{live, std::move(view), true};
  }
  state.account.ensure_active_lease();
  ConnectRequest request = account_connect_request(state, address, dial.pin, as, dial.with_account_lease);
  request.expected_host_id = dial.expected_host_id;
  ConnectAs adopted_as = as;
  if (!adopted_as.pinned_key) {
    adopted_as.pinned_key =
        bookmark_key(state, [&](const SavedHostBookmark& b) { return same_host_address(b.addr, address); });
  }
  auto probe = TrpRemoteClient::connect_probe_with_account(std::move(request));
  auto stage = dial.reach_limit ? co_await with_timeout(std::move(probe), *dial.reach_limit, std::string(kReachTimedOut))
                                : co_await std::move(probe);
  // The host answered (or never will): whatever comes next may wait for a person.
  dial.lock.reset();
  if (!stage) co_return fail(std::move(stage.error()));
  TRY_CO(auto client, co_await remote::client::TrpProbeStage::finish(std::move(*stage)));
  if (!adopted_as.pinned_key) {
    adopted_as.pinned_key =
        bookmark_key(state, [&](const SavedHostBookmark& b) { return b.host_id == client->host_id(); });
  }
  TRY_CO(auto connected,
         adopt(state, client, AdoptedSessionFacts{.lan_addr = address},
               dial.lease_keeps_pin ? std::move(dial.pin) : std::nullopt, adopted_as));
  connected.view.addr = address;
  co_return connected;
}

asio::awaitable<Result<void>> submit_pending_connect_auth(RemoteAppState& state, std::optional<std::string> attempt_id,
                                                          std::optional<std::string> host_id, std::string security_pin,
                                                          std::optional<bool> trust_device) {
  state.session_leases.stage_pending_auth_pin(attempt_id, host_id, security_pin);
  // The registry hands the PIN only to the wait of this attempt, else of this host; a PIN
  // typed for one connect never reaches another that happens to wait alone.
  auto verdict = co_await remote::client::submit_pending_auth(
      state.controller->pending_auth, non_blank(attempt_id), non_blank(host_id),
      std::string(trim_white_space(security_pin)), trust_device);
  remote::e2ee::zeroize_string(security_pin);
  co_return verdict;
}

asio::awaitable<std::optional<ConnectedHostView>> try_silent_upgrade_connection_inner(
    RemoteAppState& state, std::string host_id, std::optional<std::string> security_pin, bool force_safe_relay,
    bool nic_changed) {
  // Wiped on every way out; a saved PIN is looked up only once it is needed.
  struct Wipe {
    std::optional<std::string>& pin;
    ~Wipe() {
      if (pin) remote::e2ee::zeroize_string(*pin);
    }
  } wipe{security_pin};
  if (force_safe_relay) co_return std::nullopt;
  const std::string host_key(trim_white_space(host_id));
  if (host_key.empty() || host_key == state.device_id) co_return std::nullopt;
  const auto connect_guard = state.connect_locks.for_key(host_key)->try_lock();
  if (!connect_guard) co_return std::nullopt;
  const auto upgrade_guard = state.connect_locks.for_key("silent_upgrade:" + host_key)->try_lock();
  if (!upgrade_guard) co_return std::nullopt;

  const std::shared_ptr<TrpRemoteClient> old = state.clients->find(host_key);
  if (!old || !old->is_connected()) co_return std::nullopt;
  state.account.ensure_active_lease();

  if (old->via_relay()) {
    const auto now = std::chrono::steady_clock::now();
    if (nic_changed) {
      state.silent_upgrade_backoff.update(host_key, now, [&](SilentUpgradeBackoffState& entry) {
        entry.not_before = now;
        entry.failure_count = 0;
      });
      state.controller->udp_paths->forget_udp_checks();
    } else {
      const auto backoff = state.silent_upgrade_backoff.get(host_key);
      if (backoff && backoff->not_before > now) {
        maybe_rebind_udp_throttled(state.silent_upgrade_backoff, host_key, old, false);
        co_return std::nullopt;
      }
    }
    co_return co_await upgrade_relay_to_direct(state, host_key, old, typed_or_saved_pin(state, host_key, security_pin),
                                               nic_changed);
  }

  if (is_private_lan_endpoint_str(old->address()) || !nic_changed) {
    maybe_rebind_udp_throttled(state.silent_upgrade_backoff, host_key, old, nic_changed);
    co_return std::nullopt;
  }
  state.controller->udp_paths->forget_udp_checks();
  auto lan = co_await remote::discovery::probe_lan_peer_instant(host_key, {}, state.silent_upgrade_limits.lan_probe_ms);
  if (!lan) {
    maybe_rebind_udp_throttled(state.silent_upgrade_backoff, host_key, old, true);
    co_return std::nullopt;
  }
  co_return co_await upgrade_to_lan_address(state, host_key, old, std::move(*lan),
                                            typed_or_saved_pin(state, host_key, security_pin));
}

asio::awaitable<std::optional<ConnectedHostView>> upgrade_to_lan_address(RemoteAppState& state, std::string host_key,
                                                                         std::shared_ptr<TrpRemoteClient> old,
                                                                         std::string lan_addr,
                                                                         std::optional<SecretText> pin) {
  // The beacon only claims the host id: the connect refuses another id and checks the
  // pinned key under this one.
  Result<std::shared_ptr<TrpRemoteClient>> connected = fail(std::string("HOST_IDENTITY_MISMATCH: no key to expect"));
  if (pin_live_host_key(state, host_key, *old)) {
    ConnectRequest request = account_connect_request(state, std::move(lan_addr), pin);
    pin.reset();
    request.expected_host_id = host_key;
    connected = co_await with_timeout(TrpRemoteClient::connect_with_account(std::move(request)),
                                      state.silent_upgrade_limits.lan_connect,
                                      std::string("LAN_UPGRADE_TIMEOUT: no session in time"));
  }
  std::optional<ConnectedHostView> view;
  if (connected) {
    const std::shared_ptr<TrpRemoteClient> fresh = std::move(*connected);
    if (is_same_host(state, host_key, *old, *fresh)) {
      view = co_await swap_in(state, host_key, old, fresh);
    } else {
      fresh->disconnect();
    }
  }
  if (!view) maybe_rebind_udp_throttled(state.silent_upgrade_backoff, host_key, old, true);
  co_return view;
}

}  // namespace tavo::app::connect
