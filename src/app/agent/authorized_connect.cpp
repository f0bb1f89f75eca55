#include "app/agent/authorized_connect.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "app/connect/adopt.hpp"
#include "app/connect/connect.hpp"
#include "app/connect/host_address.hpp"
#include "app/connect/mesh_connect.hpp"
#include "app/connect/mesh_peers_cache.hpp"
#include "app/connect/room_connect.hpp"
#include "app/mcp/gateway_switch.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/async_lock.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "proto/cloud/self_hosted.hpp"
#include "remote/client/secret_text.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/mesh_api.hpp"
#include "remote/cloud/private_node.hpp"
#include "remote/vault/bookmarks.hpp"

namespace tavo::app::agent {
namespace {

namespace asio = boost::asio;
namespace cloud = remote::cloud;
namespace pc = proto::cloud;
using remote::client::SecretText;
using remote::mcp_core::McpClient;
using remote::mcp_core::McpResult;
using remote::mcp_core::McpStructuredError;
using remote::vault::SavedHostBookmark;

// Where the attempt's PIN came from: a bookmark's goes to a directory node only when that
// bookmark pins the key it must reach, and only a one-time PIN opens the literal way.
enum class PinSource { none, one_time, lease, bookmark };

struct ConnectContext {
  RemoteAppState& state;
  std::string host_ref;
  std::string resolved_id;
  std::optional<SavedHostBookmark> bookmark;
  std::optional<AuthorizedSessionLease> lease;
  connect::AccountFacts account;
  std::optional<pc::SelfHostedRelayNode> relay;
  std::optional<StandbySelfHostedConfig> config;
  std::optional<SecretText> pin;
  PinSource pin_source = PinSource::none;
  // The agent's name, its non-interactive attempt, its session cap and the pinned key.
  connect::ConnectAs as;
};

McpStructuredError session_limit() {
  return McpStructuredError::make("SESSION_LIMIT", std::string(kSessionLimitText), false, false);
}

McpStructuredError backend_error(std::string_view text) { return McpStructuredError::from_backend_err(text, false); }

// No panel can be raised for an agent here: the refusal names the two ways that work.
McpStructuredError credential_required(const std::string& ref) {
  return McpStructuredError::make("CREDENTIAL_REQUIRED",
                                  "device '" + ref + "' is not yet paired or requires human PIN entry; " +
                                      "ask the user to connect to it once in TaVo Remote (agents then use that " +
                                      "session's credential), or start the bridge with a one-time PIN for it " +
                                      "(TAVO_MCP_CRED_FD)",
                                  false, false);
}

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

// The first bookmark naming the reference by host id or address, or the resolved host id.
std::optional<SavedHostBookmark> matching_bookmark(RemoteAppState& state, const std::string& ref,
                                                   const std::string& resolved) {
  std::optional<SavedHostBookmark> found;
  state.bookmarks.read([&](const std::vector<SavedHostBookmark>& list) {
    const auto it = std::ranges::find_if(
        list, [&](const SavedHostBookmark& b) { return b.host_id == ref || b.addr == ref || b.host_id == resolved; });
    if (it != list.end()) found = *it;
  });
  return found;
}

std::optional<SecretText> take_one_time_pin(McpOneTimePins& pins, std::string_view key) {
  auto pin = pins.take(key);
  if (!pin) return std::nullopt;
  SecretText secret(std::move(*pin));
  return secret;
}

// The first credential present: a one-time PIN handed for the reference, the resolved id
// or the bookmark's id or address; the lease's PIN (for the key the connect will require);
// the bookmark's PIN.
void choose_pin(ConnectContext& c) {
  std::vector<std::string> keys{c.host_ref, c.resolved_id};
  if (c.bookmark) {
    keys.push_back(c.bookmark->host_id);
    keys.push_back(c.bookmark->addr);
  }
  for (const auto& key : keys) {
    if ((c.pin = take_one_time_pin(*c.state.mcp_one_time_pins, key))) {
      c.pin_source = PinSource::one_time;
      return;
    }
  }
  if (c.lease) {
    if (auto pin = c.state.session_leases.unseal_lease_pin(*c.lease, c.as.pinned_key)) {
      c.pin.emplace(std::move(*pin));
      c.pin_source = PinSource::lease;
      return;
    }
  }
  if (c.bookmark && non_blank(c.bookmark->security_pin)) {
    c.pin.emplace(std::string(trim_white_space(*c.bookmark->security_pin)));
    c.pin_source = PinSource::bookmark;
  }
}

// A copy of the attempt's PIN for one connect, which wipes it.
std::optional<SecretText> pin_copy(const ConnectContext& c) {
  if (!c.pin) return std::nullopt;
  return SecretText(std::string(c.pin->view()));
}

std::string digits_of(std::string_view text) {
  std::string out;
  for (char ch : text)
    if (ch >= '0' && ch <= '9') out.push_back(ch);
  return out;
}

McpResult<McpClient> session_of(Result<connect::Connected> connected) {
  if (!connected) return std::unexpected(backend_error(connected.error()));
  return std::move(connected->client);
}

// The smart connect of a directory node, adopted with that node.
asio::awaitable<McpResult<McpClient>> connect_node(ConnectContext& c, pc::MeshNodeSummary node,
                                                   std::optional<cloud::CloudClient> cloud_client,
                                                   std::optional<std::string> account_identity) {
  auto listed = connect::listed_node(node);
  cloud::SmartConnectInputs in = connect::smart_connect_inputs(c.state, c.as, std::move(node), c.pin);
  in.cloud_client = std::move(cloud_client);
  if (in.cloud_client) {
    in.access_token = c.account.access_token;
    in.lease = c.account.lease;
  }
  in.account_user_id = std::move(account_identity);
  in.self_hosted_relay = c.relay;
  co_return session_of(co_await connect::connect_node(c.state, c.as, std::move(in), std::move(listed), pin_copy(c)));
}

// One connect to `address`, expecting `expected_id` when known, adopted with the address.
asio::awaitable<Result<connect::Connected>> connect_address(ConnectContext& c, std::string address,
                                                            std::optional<std::string> expected_id) {
  co_return co_await connect::connect_address(c.state, c.as, std::move(address), std::move(expected_id),
                                              c.account.user_id(), c.account.lease, pin_copy(c));
}

// A bookmark's PIN reaches a directory node only through a bookmark that pins its key.
void pin_for_node(ConnectContext& c, const std::string& device_id) {
  if (c.pin_source == PinSource::bookmark && !(c.bookmark && c.bookmark->host_identity_pubkey_hex)) {
    c.pin.reset();
    c.pin_source = PinSource::none;
  }
  if (c.pin) return;
  c.state.bookmarks.read([&](const std::vector<SavedHostBookmark>& list) {
    for (const auto& b : list) {
      if (b.host_id != device_id || !b.host_identity_pubkey_hex || !non_blank(b.security_pin)) continue;
      c.pin.emplace(std::string(trim_white_space(*b.security_pin)));
      c.pin_source = PinSource::bookmark;
      if (!c.as.pinned_key) c.as.pinned_key = b.host_identity_pubkey_hex;
      return;
    }
  });
}

std::optional<pc::MeshNodeSummary> lease_node(const ConnectContext& c) {
  if (!c.lease || !c.lease->mesh_node) return std::nullopt;
  auto node = pc::read_mesh_node_text(c.lease->mesh_node->listed.text());
  if (!node) return std::nullopt;
  return std::move(*node);
}

template <class Nodes>
std::optional<pc::MeshNodeSummary> node_named(Nodes& nodes, const ConnectContext& c, std::string_view code,
                                              bool by_code) {
  for (auto& node : nodes) {
    if (node.device_id == c.host_ref || node.device_id == c.resolved_id) return node;
    if (by_code && pc::derive_peer_code(node.device_id) == code) return node;
  }
  return std::nullopt;
}

// The ways of the header, in order.
asio::awaitable<McpResult<McpClient>> attempt_authorized_connect(ConnectContext& c) {
  RemoteAppState& state = c.state;
  std::optional<std::string> direct_failure;
  std::optional<std::string> saved_addr =
      c.bookmark ? std::optional<std::string>(c.bookmark->addr) : (c.lease ? c.lease->addr : std::nullopt);
  if (non_blank(saved_addr)) {
    const std::string expected = c.bookmark ? c.bookmark->host_id : c.lease->host_id;
    auto connected = co_await connect_address(c, *saved_addr, expected);
    if (connected) co_return std::move(connected->client);
    direct_failure = connected.error();
  }
  const std::string code = digits_of(c.host_ref);
  const bool nine_digits = code.size() == 9;

  if (c.account.cloud_session()) {
    std::optional<cloud::CloudClient> client = connect::cloud_client_for(state, c.account.cloud_url);
    std::optional<pc::MeshNodeSummary> node;
    if (client) {
      if (auto listed = co_await cloud::list_nodes(*client, *c.account.access_token)) {
        (void)state.account.while_cloud_session_is(*c.account.cloud_url, *c.account.access_token, [&] {
          connect::write_mesh_peers_cache(state.data_dir, listed->entries);
        });
        node = node_named(listed->entries, c, code, nine_digits);
      }
    }
    if (!node) node = lease_node(c);
    if (!node) {
      if (auto cached = connect::read_mesh_peers_cache(state.data_dir)) node = node_named(*cached, c, code, false);
    }
    if (node) {
      pin_for_node(c, node->device_id);
      co_return co_await connect_node(c, std::move(*node), std::move(client), c.account.user_id());
    }
  } else if (auto node = lease_node(c)) {
    std::optional<std::string> identity = c.account.user_id();
    if (!identity && c.relay) identity = pc::private_node_scope_id(c.relay->access_token);
    pin_for_node(c, node->device_id);
    co_return co_await connect_node(c, std::move(*node), std::nullopt, std::move(identity));
  }

  if (c.config) {
    const std::string scope = pc::private_node_scope_id(c.config->access_token);
    auto peers = co_await cloud::list_private_node_peers(state.private_node_peers, &state.cloud_caches->http_clients,
                                                         c.config->ws_url, c.config->access_token);
    std::optional<pc::MeshNodeSummary> peer;
    if (peers) peer = node_named(*peers, c, code, !code.empty());
    if (peer) {
      pin_for_node(c, peer->device_id);
      co_return co_await connect_node(c, std::move(*peer), std::nullopt, scope);
    }
    if (nine_digits) {
      co_return session_of(co_await connect::connect_room(state, c.as,
                                                          {.ws_url = c.config->ws_url,
                                                           .room = code,
                                                           .access_key = c.config->access_token,
                                                           .user_id = c.account.user_id(),
                                                           .lease = c.account.lease},
                                                          std::nullopt, pin_copy(c)));
    }
  }

  // The name itself is dialled only when the user's own launcher handed a PIN for it.
  boost::system::error_code ec;
  const bool literal = c.pin_source == PinSource::one_time &&
                       (c.host_ref.find(':') != std::string::npos || (boost::asio::ip::make_address(c.host_ref, ec), !ec));
  if (!literal) {
    if (direct_failure) co_return std::unexpected(backend_error(*direct_failure));
    co_return std::unexpected(credential_required(c.host_ref));
  }
  auto address = connect::read_host_address(c.host_ref);
  if (!address) co_return std::unexpected(backend_error(address.error()));
  co_return session_of(co_await connect_address(c, std::move(*address), std::nullopt));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace
bool condemns_credentials(const McpStructuredError& error) {
  constexpr std::array<std::string_view, 4> kCodes = {"AUTH_FAILED", "CREDENTIAL_REQUIRED", "HOST_IDENTITY_MISMATCH",
                                                      "AUTH_HOST_KEY_MISMATCH"};
  constexpr std::array<std::string_view, 5> kWords = {"auth_failed", "credential_required", "auth_host_key_mismatch",
                                                      "host_identity_mismatch", "kicked"};
  if (std::ranges::find(kCodes, error.code) != kCodes.end()) return true;
  const std::string message = ascii_lower(error.message);
  return std::ranges::any_of(kWords, [&](std::string_view w) { return message.find(w) != std::string::npos; });
}

McpClient connected_client(RemoteAppState& state, std::string_view host_id) {
  McpClient client = state.clients->find(host_id);
  return client && client->is_connected() ? client : nullptr;
}

asio::awaitable<McpResult<AuthorizedSession>> connect_authorized_host(RemoteAppState& state, std::string host_ref,
                                                                      const AppMcpHostOptions& options) {
  ConnectContext c{.state = state, .host_ref = std::string(trim_white_space(host_ref))};
  c.lease = state.session_leases.lookup_authorized_session_lease(c.host_ref);
  c.resolved_id = c.lease ? c.lease->host_id : c.host_ref;
  c.bookmark = matching_bookmark(state, c.host_ref, c.resolved_id);
  const auto live = [&]() -> McpClient {
    for (const std::string& id : {c.host_ref, c.resolved_id, c.bookmark ? c.bookmark->host_id : c.host_ref})
      if (auto client = connected_client(state, id)) return client;
    return nullptr;
  };
  if (auto client = live()) co_return AuthorizedSession{std::move(client)};
  if (!state.clients->has_room(kMaxAgentSessions, {c.host_ref, c.resolved_id}))
    co_return std::unexpected(session_limit());

  // One connect per host at a time: a second one finds the first one's session.
  auto guard = co_await state.connect_locks.for_key(c.bookmark ? c.bookmark->host_id : c.resolved_id)
                   ->lock(options.connect_lock_wait,
                          "CONNECT_BUSY: another connect to this device did not finish in time");
  if (!guard) co_return std::unexpected(backend_error(guard.error()));
  if (auto client = live()) co_return AuthorizedSession{std::move(client)};

  c.account = connect::account_facts(state);
  c.config = state.account.standby_config();
  if (auto relays = state.self_hosted_relays.load(); !relays.empty()) {
    c.relay = std::move(relays.front());
  } else if (c.config) {
    c.relay = connect::private_cloud_relay_entry(*c.config);
  }
  c.as.name_suffix = std::string(kAgentControllerSuffix);
  c.as.attempt_id = std::string(kAgentAttemptPrefix) + uuid_simple(random_uuid_v4());
  c.as.session_cap = kMaxAgentSessions;
  c.as.pinned_key = c.bookmark && c.bookmark->host_identity_pubkey_hex
                        ? c.bookmark->host_identity_pubkey_hex
                        : (c.lease ? c.lease->host_identity_pubkey_hex : std::nullopt);
  choose_pin(c);

  auto outcome = co_await attempt_authorized_connect(c);
  c.pin.reset();  // wiped
  if (!outcome && condemns_credentials(outcome.error())) {
    state.session_leases.remove_authorized_session_lease(c.host_ref);
    state.session_leases.remove_authorized_session_lease(c.resolved_id);
    if (c.bookmark) state.session_leases.remove_authorized_session_lease(c.bookmark->host_id);
  }
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return AuthorizedSession{std::move(*outcome), true};
}

}  // namespace tavo::app::agent
