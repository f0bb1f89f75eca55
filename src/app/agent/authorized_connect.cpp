#include "app/agent/authorized_connect.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/connect/adopt.hpp"
#include "app/connect/connect.hpp"
#include "app/connect/host_address.hpp"
#include "app/connect/mesh_connect.hpp"
#include "app/connect/mesh_peers_cache.hpp"
#include "app/connect/room_connect.hpp"
#include "app/mcp/gateway_switch.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/async_lock.hpp"
#include "base/error_codes.hpp"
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
using namespace std::chrono_literals;
using remote::client::SecretText;
using remote::mcp_core::McpClient;
using remote::mcp_core::McpResult;
using remote::mcp_core::McpStructuredError;
using remote::vault::SavedHostBookmark;

// A connect that has not ended by then is answered; it goes on by itself within its bounds.
constexpr auto kAttemptAnswerLimit = 3min;

// Where the attempt's PIN came from: a bookmark's goes to a directory node only when that
// bookmark pins the key it must reach, and only a one-time PIN opens the literal way.
enum class PinSource { none, one_time, lease, bookmark };

struct ConnectContext {
  std::shared_ptr<RemoteAppState> state;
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

  // The names the host goes by in this connect.
  std::vector<std::string> keys() const {
    std::vector<std::string> k{host_ref, resolved_id};
    if (bookmark) k.push_back(bookmark->host_id);
    return k;
  }
};

bool non_blank_text(const std::optional<std::string>& text) { return text && !trim_white_space(*text).empty(); }

McpStructuredError session_limit() {
  return McpStructuredError::make("SESSION_LIMIT", std::string(kSessionLimitText), false, false);
}

// What the host (or the connect) said, kept beside the agent's own words.
McpStructuredError with_host_words(McpStructuredError error, std::string_view said) {
  const std::string text = to_valid_utf8(trim_white_space(said));
  return std::move(error).with_details(
      boost::json::object{{"host_message", std::string(first_chars(text, remote::mcp_core::kMaxHostTextChars))}});
}

// No panel can be raised for an agent here: the refusal names the two ways that work.
constexpr std::string_view kWaysToACredential =
    "ask the user to connect to it once in TaVo Remote (agents then use that session's credential), or start the "
    "bridge with a one-time PIN for it (TAVO_MCP_CRED_FD)";

McpStructuredError credential_required(const std::string& ref) {
  return McpStructuredError::make("CREDENTIAL_REQUIRED",
                                  "device '" + ref + "' is not yet paired or requires human PIN entry; " +
                                      std::string(kWaysToACredential),
                                  false, false);
}

McpStructuredError approval_pending(const AgentConnects::Asking& asking) {
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(asking.until - AgentConnects::Clock::now());
  const std::int64_t secs = std::max<std::int64_t>(left.count(), 0);
  return McpStructuredError::make(
             "APPROVAL_PENDING",
             "the host's user is asked to approve this connect on the host (the request stays open for up to " +
                 std::to_string(secs) +
                 " s); call tavo_connect again once they have. Nothing is dialled again meanwhile",
             true, false)
      .with_details(boost::json::object{{"host_id", asking.host_id}, {"approval_timeout_secs", secs}});
}

// A connect's failure in words an agent can act on, the host's own kept in the details:
// a credential the host wants, one it refused, an approval its user refused or let lapse,
// a peer code several devices have. Anything else as the backend's text.
McpStructuredError connect_refusal(std::string_view text) {
  if (has_leading_error_code(text, "pin_or_token_required") || has_leading_error_code(text, "connection_cancelled")) {
    return with_host_words(
        McpStructuredError::make("CREDENTIAL_REQUIRED",
                                 "the host asks for its PIN or connection password and none is stored for it; " +
                                     std::string(kWaysToACredential),
                                 false, false),
        text);
  }
  if (has_leading_error_code(text, "invalid_pin_or_token")) {
    return with_host_words(
        McpStructuredError::make("AUTH_FAILED",
                                 "the host refused the PIN it was given (a one-time PIN from the launcher, or the "
                                 "one stored for it): it is not the host's PIN or connection password; " +
                                     std::string(kWaysToACredential),
                                 false, false),
        text);
  }
  if (has_leading_error_code(text, "manual_rejected")) {
    return with_host_words(McpStructuredError::make("APPROVAL_REFUSED",
                                                    "the host's user did not approve this connect: they refused it, "
                                                    "or let the request run out; call tavo_connect to ask again",
                                                    false, false),
                           text);
  }
  if (trim_white_space(text) == connect::kAmbiguousPeerCode) {
    return McpStructuredError::make("AMBIGUOUS_HOST",
                                    "the name is the peer code of more than one device; name the device by its "
                                    "host_id as tavo_list_devices lists it",
                                    false, false);
  }
  return McpStructuredError::from_backend_err(text, false);
}

// The address reader's refusal under its own code (ADDRESS_...), as the page shows it.
McpStructuredError address_refusal(const std::string& text) {
  const std::size_t colon = text.find(':');
  return McpStructuredError::make(text.substr(0, colon), text, false, false);
}

// The first bookmark naming the reference by host id or address, or the resolved host id.
std::optional<SavedHostBookmark> matching_bookmark(RemoteAppState& state, const std::string& ref,
                                                   const std::string& resolved) {
  std::optional<SavedHostBookmark> found;
  state.bookmarks.read([&](const std::vector<SavedHostBookmark>& list) {
    const auto it = std::ranges::find_if(list, [&](const SavedHostBookmark& b) {
      return b.host_id == ref || connect::names_saved_address(ref, b.addr) || b.host_id == resolved;
    });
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
    if ((c.pin = take_one_time_pin(*c.state->mcp_one_time_pins, key))) {
      c.pin_source = PinSource::one_time;
      return;
    }
  }
  if (c.lease) {
    if (auto pin = c.state->session_leases.unseal_lease_pin(*c.lease, c.as.pinned_key)) {
      c.pin.emplace(std::move(*pin));
      c.pin_source = PinSource::lease;
      return;
    }
  }
  if (c.bookmark && non_blank_text(c.bookmark->security_pin)) {
    c.pin.emplace(std::string(trim_white_space(*c.bookmark->security_pin)));
    c.pin_source = PinSource::bookmark;
  }
}

// A copy of the attempt's PIN for one connect, which wipes it.
std::optional<SecretText> pin_copy(const ConnectContext& c) {
  if (!c.pin) return std::nullopt;
  return SecretText(std::string(c.pin->view()));
}

McpResult<McpClient> session_of(Result<connect::Connected> connected) {
  if (!connected) return std::unexpected(connect_refusal(connected.error()));
  return std::move(connected->client);
}

// The relay a node's smart connect is offered: the first saved self-hosted relay, else the
// private cloud's. Read only when a node is to be reached.
void choose_relay(ConnectContext& c) {
  if (auto relays = c.state->self_hosted_relays.load(); !relays.empty()) {
    c.relay = std::move(relays.front());
  } else if (c.config) {
    c.relay = connect::private_cloud_relay_entry(*c.config);
  }
}

// The smart connect of a directory node, adopted with that node.
asio::awaitable<McpResult<McpClient>> connect_node(ConnectContext& c, pc::MeshNodeSummary node,
                                                   std::optional<cloud::CloudClient> cloud_client,
                                                   std::optional<std::string> account_identity) {
  auto listed = connect::listed_node(node);
  cloud::SmartConnectInputs in = connect::smart_connect_inputs(*c.state, c.as, std::move(node), c.pin);
  in.cloud_client = std::move(cloud_client);
  if (in.cloud_client) {
    in.access_token = c.account.access_token;
    in.lease = c.account.lease;
  }
  in.account_user_id = std::move(account_identity);
  in.self_hosted_relay = c.relay;
  co_return session_of(co_await connect::connect_node(*c.state, c.as, std::move(in), std::move(listed), pin_copy(c)));
}

// The one address connect of the application, as the agent, expecting `expected_id`.
asio::awaitable<Result<connect::Connected>> connect_address(ConnectContext& c, std::string address,
                                                            std::optional<std::string> expected_id) {
  co_return co_await connect::connect_address(
      *c.state, c.as, connect::AddressDial{.typed = std::move(address), .expected_host_id = std::move(expected_id),
                                           .pin = pin_copy(c)});
}

// A bookmark's PIN reaches a directory node only through a bookmark that pins its key.
void pin_for_node(ConnectContext& c, const std::string& device_id) {
  if (c.pin_source == PinSource::bookmark && !(c.bookmark && c.bookmark->host_identity_pubkey_hex)) {
    c.pin.reset();
    c.pin_source = PinSource::none;
  }
  if (c.pin) return;
  c.state->bookmarks.read([&](const std::vector<SavedHostBookmark>& list) {
    for (const auto& b : list) {
      if (b.host_id != device_id || !b.host_identity_pubkey_hex || !non_blank_text(b.security_pin)) continue;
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

// The ways of the header, in order.
asio::awaitable<McpResult<McpClient>> attempt_authorized_connect(ConnectContext& c) {
  RemoteAppState& state = *c.state;
  std::optional<std::string> direct_failure;
  std::optional<std::string> saved_addr =
      c.bookmark ? std::optional<std::string>(c.bookmark->addr) : (c.lease ? c.lease->addr : std::nullopt);
  if (non_blank_text(saved_addr)) {
    const std::string expected = c.bookmark ? c.bookmark->host_id : c.lease->host_id;
    auto connected = co_await connect_address(c, *saved_addr, expected);
    if (connected) co_return std::move(connected->client);
    direct_failure = connected.error();
  }
  // A name is read as the page's peer-code connect reads one.
  const std::string code = pc::normalize_peer_code(c.host_ref);
  const bool nine_digits = code.size() == 9 && std::ranges::all_of(code, [](char ch) { return ch >= '0' && ch <= '9'; });
  const std::vector<std::string> names{c.host_ref, c.resolved_id};

  if (c.account.cloud_session()) {
    std::optional<cloud::CloudClient> client = connect::cloud_client_for(state, c.account.cloud_url);
    std::optional<pc::MeshNodeSummary> node;
    if (client) {
      if (auto listed = co_await cloud::list_nodes(*client, *c.account.access_token)) {
        (void)state.account.while_cloud_session_is(*c.account.cloud_url, *c.account.access_token, [&] {
          connect::write_mesh_peers_cache(state.data_dir, listed->entries);
        });
        auto named = connect::named_node(listed->entries, names, nine_digits ? code : std::string());
        if (!named) co_return std::unexpected(connect_refusal(named.error()));
        node = std::move(*named);
      }
    }
    if (!node) node = lease_node(c);
    if (!node) {
      if (auto cached = connect::read_mesh_peers_cache(state.data_dir)) {
        if (auto named = connect::named_node(*cached, names, {}); named && *named) node = std::move(**named);
      }
    }
    if (node) {
      pin_for_node(c, node->device_id);
      choose_relay(c);
      co_return co_await connect_node(c, std::move(*node), std::move(client), c.account.user_id());
    }
  } else if (auto node = lease_node(c)) {
    choose_relay(c);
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
    if (peers) {
      auto named = connect::named_node(*peers, names, code);
      if (!named) co_return std::unexpected(connect_refusal(named.error()));
      peer = std::move(*named);
    }
    if (peer) {
      pin_for_node(c, peer->device_id);
      choose_relay(c);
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

  // No device of the account or the private node goes by the name: it is an address read
  // as the page reads one, dialled only when the user's own launcher handed a PIN for it.
  auto address = connect::read_host_address(c.host_ref);
  if (!address) {
    if (direct_failure) co_return std::unexpected(connect_refusal(*direct_failure));
    if (nine_digits) co_return std::unexpected(credential_required(c.host_ref));
    co_return std::unexpected(address_refusal(address.error()));
  }
  if (c.pin_source != PinSource::one_time) {
    if (direct_failure) co_return std::unexpected(connect_refusal(*direct_failure));
    co_return std::unexpected(credential_required(c.host_ref));
  }
  co_return session_of(co_await connect_address(c, std::move(*address), std::nullopt));
}

// The attempt on a task of its own, so that the caller can be answered while the host's
// user decides: what it ends with is left in `outcome` (a session the caller left is the
// agent's, an error one it did not hear is kept for the next call), then the watch ends.
asio::awaitable<void> run_attempt(std::shared_ptr<ConnectContext> c, AgentConnects::Watch watch,
                                  std::shared_ptr<std::optional<McpResult<McpClient>>> outcome) {
  std::optional<McpResult<McpClient>> result;
  try {
    result = co_await attempt_authorized_connect(*c);
  } catch (const std::exception& e) {
    result = std::unexpected(
        McpStructuredError::make("EXECUTION_FAILED", std::string("agent connect failed: ") + e.what(), false, false));
  }
  c->pin.reset();  // wiped
  RemoteAppState& state = *c->state;
  if (!*result && condemns_credentials(result->error())) {
    state.session_leases.remove_authorized_session_lease(c->host_ref);
    state.session_leases.remove_authorized_session_lease(c->resolved_id);
    if (c->bookmark) state.session_leases.remove_authorized_session_lease(c->bookmark->host_id);
  }
  std::optional<McpStructuredError> refusal;
  if (*result) {
    if (watch.caller_left()) state.agent_connects->opened_unattended(**result);
  } else {
    refusal = result->error();
  }
  *outcome = std::move(result);
  watch.end(std::move(refusal));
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

asio::awaitable<McpResult<AuthorizedSession>> connect_authorized_host(std::shared_ptr<RemoteAppState> shared,
                                                                      std::string host_ref,
                                                                      const AppMcpHostOptions& options) {
  RemoteAppState& state = *shared;
  auto c = std::make_shared<ConnectContext>(ConnectContext{.state = shared, .host_ref = std::string(trim_white_space(host_ref))});
  const std::string& ref = c->host_ref;
  c->lease = state.session_leases.lookup_authorized_session_lease(
      ref, [&](std::string_view addr) { return connect::names_saved_address(ref, addr); });
  c->resolved_id = c->lease ? c->lease->host_id : ref;
  c->bookmark = matching_bookmark(state, ref, c->resolved_id);
  const std::vector<std::string> keys = c->keys();
  const auto live = [&]() -> std::optional<AuthorizedSession> {
    for (const std::string& id : keys) {
      if (auto client = connected_client(state, id)) {
        const bool opened = state.agent_connects->take_opened_unattended(client);
        return AuthorizedSession{std::move(client), opened};
      }
    }
    return std::nullopt;
  };
  // Told at once, without dialling: the host's user is being asked, or how that ended.
  const auto waited = [&]() -> std::optional<McpStructuredError> {
    if (auto asking = state.agent_connects->asking(keys)) return approval_pending(*asking);
    if (auto refusal = state.agent_connects->take_refusal(keys)) return std::move(*refusal);
    return std::nullopt;
  };
  if (auto session = live()) co_return std::move(*session);
  if (auto told = waited()) co_return std::unexpected(std::move(*told));
  if (!state.clients->has_room(kMaxAgentSessions, {ref, c->resolved_id})) co_return std::unexpected(session_limit());

  // One connect per host at a time: a second one finds the first one's session.
  const std::optional<std::string_view> known_id =
      c->bookmark ? std::optional<std::string_view>(c->bookmark->host_id)
                  : (c->lease ? std::optional<std::string_view>(c->lease->host_id) : std::nullopt);
  auto guard = co_await connect::lock_host(state, connect::host_lock_key(known_id, ref), options.connect_lock_wait);
  if (!guard) co_return std::unexpected(connect_refusal(guard.error()));
  if (auto session = live()) co_return std::move(*session);
  if (auto told = waited()) co_return std::unexpected(std::move(*told));

  c->account = connect::account_facts(state);
  c->config = state.account.standby_config();
  c->as.name_suffix = std::string(kAgentControllerSuffix);
  c->as.attempt_id = std::string(kAgentAttemptPrefix) + uuid_simple(random_uuid_v4());
  c->as.session_cap = kMaxAgentSessions;
  c->as.pinned_key = c->bookmark && c->bookmark->host_identity_pubkey_hex
                         ? c->bookmark->host_identity_pubkey_hex
                         : (c->lease ? c->lease->host_identity_pubkey_hex : std::nullopt);
  choose_pin(*c);

  AgentConnects::Watch watch = state.agent_connects->open(*c->as.attempt_id, keys);
  auto outcome = std::make_shared<std::optional<McpResult<McpClient>>>();
  // On the caller's executor: the connects it makes run on strands of their own, and no
  // other thread need wake for the attempt to start.
  asio::co_spawn(co_await asio::this_coro::executor, run_attempt(c, watch, outcome), asio::detached);
  switch (co_await watch.wait(kAttemptAnswerLimit)) {
    case AgentConnects::Woken::ended:
      break;
    case AgentConnects::Woken::asked:
      if (auto asking = state.agent_connects->asking(keys)) co_return std::unexpected(approval_pending(*asking));
      // The wait ended just now: its outcome is kept for the next call.
      co_return std::unexpected(McpStructuredError::make(
          "APPROVAL_PENDING", "the host's user was asked to approve this connect; call tavo_connect again", true, false));
    case AgentConnects::Woken::timed_out:
      co_return std::unexpected(McpStructuredError::make(
          "CONNECT_TIMEOUT", "the connect did not end in time; it goes on, call tavo_connect again to take its session",
          true, false));
  }
  if (!outcome->has_value()) {
    co_return std::unexpected(McpStructuredError::make("EXECUTION_FAILED", "the connect ended without an outcome",
                                                       false, false));
  }
  if (!**outcome) co_return std::unexpected(std::move((*outcome)->error()));
  co_return AuthorizedSession{std::move(***outcome), true};
}

}  // namespace tavo::app::agent
