#include "app/connect/mesh_connect.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/base/device_name.hpp"
#include "app/connect/adopt.hpp"
#include "app/connect/room_connect.hpp"
#include "app/connect/late_win.hpp"
#include "app/connect/host_sessions.hpp"
#include "app/state/account_session.hpp"
#include "app/state/account_upkeep.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/async_lock.hpp"
#include "base/use_nothrow.hpp"
#include "base/utf8.hpp"
#include "json/raw_json.hpp"
#include "proto/cloud/mesh_registration.hpp"
#include "proto/cloud/self_hosted.hpp"
#include "remote/client/connect_request.hpp"
#include "remote/client/secret_text.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/cloud/mesh_api.hpp"
#include "remote/cloud/private_node.hpp"
#include "remote/cloud/self_hosted_path.hpp"

namespace tavo::app::connect {

namespace asio = boost::asio;
namespace cloud = remote::cloud;
namespace pc = proto::cloud;
using namespace std::chrono_literals;
using remote::client::SecretText;
using remote::client::TrpRemoteClient;
using remote::discovery::DiscoveredPeer;
using ClientPtr = std::shared_ptr<TrpRemoteClient>;

namespace {

// How long a failed branch of the private-cloud race waits for the other to end.
constexpr auto kBranchWaitCap = std::chrono::minutes(3);

ConnectedHostView live_view(const TrpRemoteClient& client) {
  ConnectedHostView view = connected_host_view(client);
  view.connected = true;
  return view;
}

// ---- smart_connect_mesh_node ------------------------------------------------------------

// The saved self-hosted relay of exactly that id, else the private cloud's entry.
std::optional<pc::SelfHostedRelayNode> chosen_relay_entry(RemoteAppState& state,
                                                          const std::optional<std::string>& relay_id) {
  if (relay_id) {
    for (auto& relay : state.self_hosted_relays.load())
      if (relay.id == *relay_id) return std::move(relay);
  }
  if (const auto config = state.account.standby_config()) return private_cloud_relay_entry(*config);
  return std::nullopt;
}

// ---- connect_private_cloud_peer_id -------------------------------------------------------

// One peer-code connect: what the user typed, who this controller is, and the PIN, which
// goes to the adoption (or is wiped with this).
struct PeerConnect {
  RemoteAppState& state;
  const MeshConnectSeams& seams;
  std::string trimmed;
  std::string normalized;
  std::string code;  // the normalised code, else the trimmed input
  std::optional<SecretText> pin;

  cloud::SmartConnectInputs inputs(pc::MeshNodeSummary node) const {
    return smart_connect_inputs(state, {}, std::move(node), pin);
  }
  // The lease is filed under the normalised code when there is one.
  Result<ConnectedHostView> adopt(const ClientPtr& client, TransportPathKind kind, std::optional<std::string> lan_addr,
                                  std::optional<MeshNodeSummary> node) {
    AdoptedSessionFacts facts{kind, std::move(lan_addr), std::move(node),
                              normalized.empty() ? std::nullopt : std::optional<std::string>(normalized)};
    return adopt_new_session(state, client, std::move(facts), std::move(pin));
  }
};

// A live session whose host the typed text names.
std::optional<ConnectedHostView> live_session_for(RemoteAppState& state, const PeerConnect& p) {
  const auto named = [&](const TrpRemoteClient& client) {
    const std::string& id = client.host_id();
    return p.normalized.empty() ? id == p.trimmed
                                : pc::derive_peer_code(id) == p.normalized || id == p.trimmed || id == p.normalized;
  };
  if (const ClientPtr live = state.clients->find_connected(named)) return live_view(*live);
  return std::nullopt;
}

// The node of a list that the typed text names (named_node): as typed, else as normalised.
Result<std::optional<pc::MeshNodeSummary>> node_for_code(const std::vector<pc::MeshNodeSummary>& nodes,
                                                         const PeerConnect& p) {
  const std::string names[] = {p.trimmed, p.code};
  return named_node(nodes, names, p.code);
}

// The node the account cloud resolved the code to: its LAN addresses, when it lists none,
// from a short scan of the hosts that answer as its device id; then the smart connect.
asio::awaitable<Result<ConnectedHostView>> connect_resolved_node(PeerConnect& p, pc::MeshNodeSummary node,
                                                                 cloud::CloudClient client, std::string access_token,
                                                                 std::optional<proto::records::DeviceMeshLease> lease) {
  if (node.lan_addrs.empty()) {
    for (const auto& peer : co_await p.seams.scan_lan(kResolvedNodeLanScanMs)) {
      if (peer.beacon.host_id != node.device_id) continue;
      if (auto addr = lan_dial_address(peer)) node.lan_addrs.push_back(std::move(*addr));
    }
  }
  auto listed = listed_node(node);
  cloud::SmartConnectInputs in = p.inputs(std::move(node));
  in.cloud_client = std::move(client);
  in.access_token = std::move(access_token);
  if (lease) in.account_user_id = lease->user_id;
  in.lease = std::move(lease);
  TRY_CO(auto won, co_await p.seams.smart_connect(std::move(in)));
  co_return p.adopt(won.client, won.kind, std::nullopt, std::move(listed));
}

// Keeps a failed branch of a two-way race waiting (cancellable, at most kBranchWaitCap)
// while the other still runs, so that the race ends with the first success or with the
// second failure. Each branch files its error under its own index.
struct RaceErrors {
  std::mutex lock;
  std::array<std::optional<std::string>, 2> errors;
  std::atomic<int> failed{0};
};

template <class T>
asio::awaitable<Result<T>> race_branch(asio::awaitable<Result<T>> op, std::shared_ptr<RaceErrors> errors,
                                       std::size_t index) {
  auto r = co_await std::move(op);
  if (r) co_return r;
  {
    std::lock_guard guard(errors->lock);
    errors->errors[index] = r.error();
  }
  if (errors->failed.fetch_add(1) == 1) co_return r;
  asio::steady_timer idle(co_await asio::this_coro::executor, kBranchWaitCap);
  (void)co_await idle.async_wait(use_nothrow);
  co_return r;
}

// Both at once, the first success wins and the other is dropped; when both fail, the
// error of `second`.
template <class T>
asio::awaitable<Result<T>> first_success(asio::awaitable<Result<T>> first, asio::awaitable<Result<T>> second) {
  using namespace asio::experimental::awaitable_operators;
  auto errors = std::make_shared<RaceErrors>();
  auto ended = co_await (race_branch(std::move(first), errors, 0) || race_branch(std::move(second), errors, 1));
  auto won = std::visit([](auto& r) { return std::move(r); }, ended);
  if (won) co_return won;
  std::lock_guard guard(errors->lock);
  co_return fail(errors->errors[1].value_or(won.error()));
}

struct BranchWin {
  ClientPtr client;
  TransportPathKind kind = TransportPathKind::DirectP2p;
};

// The private cloud: a peer of its cached listing is connected alone (with the private
// relay on offer); otherwise its directory and its room named by the code are raced.
asio::awaitable<Result<ConnectedHostView>> connect_through_private_cloud(PeerConnect& p,
                                                                         const StandbySelfHostedConfig& config) {
  const std::string scope = pc::private_node_scope_id(config.access_token);
  if (const auto cached = p.state.private_node_peers.fresh(config.ws_url, config.access_token)) {
    TRY_CO(auto found, node_for_code(*cached, p));
    if (found) {
      auto listed = listed_node(*found);
      cloud::SmartConnectInputs in = p.inputs(std::move(*found));
      in.account_user_id = scope;
      in.self_hosted_relay = private_cloud_relay_entry(config);
      TRY_CO(auto won, co_await p.seams.smart_connect(std::move(in)));
      co_return p.adopt(won.client, won.kind, std::nullopt, std::move(listed));
    }
  }

  auto directory = [&]() -> asio::awaitable<Result<BranchWin>> {
    TRY_CO(auto peers,
           co_await cloud::list_private_node_peers(p.state.private_node_peers, &p.state.cloud_caches->http_clients, config.ws_url, config.access_token));
    TRY_CO(auto found, node_for_code(peers, p));
    if (!found) co_return fail(std::string(cloud::kPeerNotInDirectory));
    cloud::SmartConnectInputs in = p.inputs(std::move(*found));
    in.account_user_id = scope;
    TRY_CO(auto won, co_await p.seams.smart_connect(std::move(in)));
    co_return BranchWin{std::move(won.client), TransportPathKind::DirectP2p};
  };
  auto room = [&]() -> asio::awaitable<Result<BranchWin>> {
    TRY_CO(auto client,
           co_await join_room(p.state, {}, {.ws_url = config.ws_url, .room = p.code, .access_key = config.access_token},
                              p.pin));
    co_return BranchWin{std::move(client), TransportPathKind::SelfHostedRelay};
  };
  TRY_CO(auto won, co_await first_success<BranchWin>(close_if_abandoned(directory()), close_if_abandoned(room())));
  co_return p.adopt(won.client, won.kind, std::nullopt, std::nullopt);
}

// The LAN: the one host whose beacon the typed text names, dialled at its protocol port
// as the host id it stated.
asio::awaitable<Result<ConnectedHostView>> connect_on_lan(PeerConnect& p, std::uint64_t scan_ms,
                                                          std::string not_found,
                                                          std::optional<proto::records::DeviceMeshLease> lease) {
  auto peers = co_await p.seams.scan_lan(scan_ms);
  std::erase_if(peers, [](const DiscoveredPeer& peer) { return !lan_dial_address(peer); });
  std::vector<std::string> ids;
  for (const auto& peer : peers) ids.push_back(peer.beacon.host_id);
  TRY_CO(const auto index, match_peer_id(ids, p.trimmed, p.normalized));
  if (!index) co_return fail(std::move(not_found));
  const DiscoveredPeer& peer = peers[*index];
  const std::string addr = *lan_dial_address(peer);

  remote::client::ConnectRequest request = connect_request(p.state, {}, addr, p.pin);
  if (lease) request.account_user_id = lease->user_id;
  request.lease = std::move(lease);
  request.expected_host_id = peer.beacon.host_id;
  TRY_CO(auto client, co_await TrpRemoteClient::connect_with_account(std::move(request)));
  co_return p.adopt(client, TransportPathKind::DirectP2p, addr, std::nullopt);
}

}  // namespace

std::string peer_lookup_failure(const cloud::PeerResolveError& e) {
  using enum cloud::PeerResolveFailure;
  switch (e.kind) {
    case credentials:
      return "CLOUD_SIGNED_OUT: the account cloud refused this device's sign-in while looking up the code (" + e.text +
             "); sign in again, then retry";
    case unavailable:
      return "CLOUD_UNAVAILABLE: the account cloud could not look up the code (" + e.text + "); retry in a moment";
    case unreachable:
      return "CLOUD_UNREACHABLE: the account cloud did not answer the lookup of the code (" + e.text +
             "); check this device's network, then retry";
    case bad_reply:
      return "CLOUD_BAD_REPLY: the account cloud's answer to the lookup of the code does not read (" + e.text +
             "); retry in a moment";
    case not_found:
    case refused:
      break;
  }
  return "CLOUD_REFUSED: the account cloud refused the lookup of the code (" + e.text +
         "); check the code, then retry";
}

MeshConnectSeams MeshConnectSeams::system() {
  MeshConnectSeams s;
  s.smart_connect = [](cloud::SmartConnectInputs in) { return cloud::smart_connect_mesh_node(std::move(in)); };
  s.scan_lan = [](std::uint64_t timeout_ms) {
    return remote::discovery::scan_lan_peers(timeout_ms, remote::discovery::kDiscoveryPort);
  };
  return s;
}

pc::SelfHostedRelayNode private_cloud_relay_entry(const StandbySelfHostedConfig& config) {
  return pc::SelfHostedRelayNode{
      .id = std::string(kPrivateCloudRelayId),
      .name = std::string(kPrivateCloudRelayName),
      .ws_url = config.ws_url,
      .access_token = config.access_token,
      .server_pubkey_hex = std::nullopt,
  };
}

std::optional<std::string> lan_dial_address(const DiscoveredPeer& peer) {
  if (peer.beacon.trp_port == 0) return std::nullopt;
  std::string_view host = peer.addr;
  if (host.starts_with('[')) {
    const auto end = host.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    host = host.substr(0, end + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  return std::string(host) + ":" + std::to_string(peer.beacon.trp_port);
}

Result<std::optional<std::size_t>> match_peer_id(std::span<const std::string> ids, std::string_view exact,
                                                 std::string_view code) {
  // A full device id names its device; a code only narrows to the devices that have it.
  const auto pick = [&](auto&& named) -> Result<std::optional<std::size_t>> {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!named(ids[i])) continue;
      if (found && ids[*found] != ids[i]) return fail(std::string(kAmbiguousPeerCode));
      if (!found) found = i;
    }
    return found;
  };
  TRY(const auto by_id, pick([&](const std::string& id) { return !exact.empty() && id == exact; }));
  if (by_id || code.empty()) return by_id;
  return pick([&](const std::string& id) { return pc::derive_peer_code(id) == code; });
}

Result<std::optional<pc::MeshNodeSummary>> named_node(const std::vector<pc::MeshNodeSummary>& nodes,
                                                      std::span<const std::string> names, std::string_view code) {
  std::vector<std::string> ids;
  ids.reserve(nodes.size());
  for (const auto& n : nodes) ids.push_back(n.device_id);
  for (const std::string& name : names) {
    TRY(const auto index, match_peer_id(ids, name, {}));
    if (index) return nodes[*index];
  }
  TRY(const auto index, match_peer_id(ids, {}, code));
  if (!index) return std::optional<pc::MeshNodeSummary>();
  return nodes[*index];
}

asio::awaitable<Result<Connected>> connect_node(RemoteAppState& state, const ConnectAs& as, cloud::SmartConnectInputs in,
                                                std::optional<MeshNodeSummary> listed, std::optional<SecretText> pin,
                                                const MeshConnectSeams& seams) {
  TRY_CO(auto won, co_await seams.smart_connect(std::move(in)));
  co_return adopt(state, won.client, AdoptedSessionFacts{won.kind, std::nullopt, std::move(listed), {}}, std::move(pin),
                  as);
}

asio::awaitable<Result<ConnectedHostView>> smart_connect_mesh_node_inner(
    RemoteAppState& state, MeshNodeSummary listed, std::optional<std::string> security_pin,
    std::optional<std::string> self_hosted_relay_id, std::optional<std::string> preferred_official_node_id,
    bool force_reconnect, MeshConnectSeams seams) {
  std::optional<SecretText> pin = take_typed_pin(security_pin);
  auto node = pc::read_mesh_node_text(listed.listed.text());
  if (!node) co_return fail("the node does not read: " + node.error());
  const std::string device_key = node->device_id;
  if (trim_white_space(device_key) == state.device_id) co_return fail(std::string(kMeshSelfConnectionRefused));

  const ClientPtr seen = state.clients->find(device_key);
  TRY_CO(const auto guard, co_await lock_host(state, device_key));
  // A session another connect stored while this one waited is answered even when a
  // reconnect is forced: two forced requests end in one session.
  if (const ClientPtr live = state.clients->find(device_key);
      live && live->is_connected() && !(force_reconnect && live == seen)) {
    co_return live_view(*live);
  }
  if (force_reconnect) {
    if (const ClientPtr removed = state.clients->take(device_key)) removed->disconnect();
  }
  state.account.ensure_active_lease();

  const AccountFacts account = account_facts(state);
  auto client = cloud_client_for(state, account.cloud_url);
  auto relay = chosen_relay_entry(state, self_hosted_relay_id);
  cloud::SmartConnectInputs in = smart_connect_inputs(state, {}, std::move(*node), pin);
  if (account.lease) {
    in.account_user_id = account.lease->user_id;
    in.lease = account.lease;
  } else if (relay && !client) {
    in.account_user_id = pc::private_node_scope_id(relay->access_token);
  }
  in.cloud_client = std::move(client);
  in.access_token = account.access_token;
  in.self_hosted_relay = std::move(relay);
  in.preferred_relay_node_id = std::move(preferred_official_node_id);
  TRY_CO(auto connected, co_await connect_node(state, {}, std::move(in), std::move(listed), std::move(pin), seams));
  co_return std::move(connected.view);
}

asio::awaitable<Result<ConnectedHostView>> connect_private_cloud_peer_id_inner(RemoteAppState& state,
                                                                              std::string peer_id,
                                                                              std::optional<std::string> security_pin,
                                                                              MeshConnectSeams seams) {
  PeerConnect p{state, seams, std::string(trim_white_space(peer_id)), {}, {}, take_typed_pin(security_pin)};
  p.normalized = pc::normalize_peer_code(p.trimmed);
  if (p.normalized.empty() && p.trimmed.empty()) co_return fail(std::string(kPeerCodeMissing));
  p.code = p.normalized.empty() ? p.trimmed : p.normalized;
  if (p.normalized == pc::derive_peer_code(state.device_id) || p.trimmed == state.device_id)
    co_return fail(std::string(kSelfConnectionRefused));
  state.account.ensure_active_lease();
  TRY_CO(const auto guard, co_await lock_host(state, "peer:" + p.code));
  if (!p.pin) {
    if (auto live = live_session_for(state, p)) co_return std::move(*live);
  }

  const auto config = state.account.standby_config();
  const AccountFacts account = account_facts(state);
  const std::string cloud_url(trim_white_space(account.cloud_url.value_or("")));
  const std::string access_token(trim_white_space(account.access_token.value_or("")));
  const bool cloud_session = !cloud_url.empty() && !access_token.empty();
  // Why the cloud could not say where the code is, when it is more than "no such device":
  // the LAN's "not found" would hide it.
  std::optional<std::string> cloud_failure;
  if (cloud_session) {
    // A code the cloud does not resolve is looked for on the private cloud and the LAN.
    if (auto client = cloud_client_for(p.state, cloud_url)) {
      auto node = co_await cloud::resolve_mesh_peer(*client, access_token, p.code);
      if (node) {
        co_return co_await connect_resolved_node(p, std::move(*node), std::move(*client), access_token,
                                                 account.lease);
      }
      if (node.error().kind != cloud::PeerResolveFailure::not_found) cloud_failure = peer_lookup_failure(node.error());
    }
  }
  if (config) co_return co_await connect_through_private_cloud(p, *config);
  if (cloud_failure) {
    co_return co_await connect_on_lan(p, kSignedInLanScanMs, *cloud_failure + std::string(kNotOnTheLanEither),
                                      account.lease);
  }
  if (cloud_session) {
    co_return co_await connect_on_lan(p, kSignedInLanScanMs, std::string(kPeerNotFoundSignedIn), account.lease);
  }
  co_return co_await connect_on_lan(p, kSignedOutLanScanMs, std::string(kPeerNotFoundSignedOut), std::nullopt);
}

}  // namespace tavo::app::connect
