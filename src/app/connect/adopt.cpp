/*
 * Turns a connect's facts into the request that gets dialled, and takes the finished session into
 * the application. Before dialling, a flow uses the helpers here to pick a PIN, take the host's
 * lock and fill in the request. The new client then goes through `adopt_new_session`, which checks
 * it, stores it and records its lease last. The shared state is `RemoteAppState`, with its
 * clients, bookmarks, leases and locks.
 */
#include "app/connect/adopt.hpp"

#include <utility>
#include <vector>

#include "app/base/device_name.hpp"
#include "app/connect/host_sessions.hpp"
#include "app/state/account_session.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/utf8.hpp"
#include "json/raw_json.hpp"
#include "proto/cloud/mesh_registration.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/e2ee/zeroize.hpp"
#include "remote/vault/bookmarks.hpp"

namespace tavo::app::connect {

namespace pc = proto::cloud;
using remote::client::SecretText;
using remote::client::TrpRemoteClient;

// The suffix is appended as it stands, so it has to bring its own separator: "Pad" with " (agent)"
// gives "Pad (agent)".
std::string controller_name(RemoteAppState& state, const ConnectAs& as) {
  return resolve_local_device_name(state.data_dir) + as.name_suffix;
}

std::optional<std::string> AccountFacts::user_id() const {
  if (!lease) return std::nullopt;
  return lease->user_id;
}

bool AccountFacts::cloud_session() const {
  return cloud_url && access_token && !trim_white_space(*cloud_url).empty() &&
         !trim_white_space(*access_token).empty();
}

// One `view()` call supplies all three fields, so address, token and lease come from the same
// read.
AccountFacts account_facts(RemoteAppState& state) {
  AccountSessionView view = state.account.view();
  return {std::move(view.cloud_url), std::move(view.access_token), std::move(view.lease)};
}

std::optional<remote::cloud::CloudClient> cloud_client_for(RemoteAppState& state,
                                                          const std::optional<std::string>& cloud_url) {
  if (!cloud_url) return std::nullopt;
  auto client = remote::cloud::CloudClient::create(&state.cloud_caches->http_clients, *cloud_url);
  if (!client) return std::nullopt;
  return std::move(*client);
}

remote::client::ConnectRequest connect_request(RemoteAppState& state, const ConnectAs& as, std::string address,
                                               const std::optional<SecretText>& pin) {
  remote::client::ConnectRequest r;
  r.controller = state.controller;
  r.address = std::move(address);
  r.client_name = controller_name(state, as);
  r.client_platform = std::string(pc::kOwnOsPlatform);
  // Copied, so the caller can still save or drop its own PIN once the request is built.
  if (pin) r.secret.emplace(std::string(pin->view()));
  r.attempt_id = as.attempt_id;
  return r;
}

remote::cloud::SmartConnectInputs smart_connect_inputs(RemoteAppState& state, const ConnectAs& as,
                                                       pc::MeshNodeSummary node, const std::optional<SecretText>& pin) {
  remote::cloud::SmartConnectInputs in;
  in.controller = state.controller;
  in.caches = state.cloud_caches;
  if (pin) in.security_pin.emplace(pin->view());
  in.controller_device_id = state.device_id;
  in.controller_device_name = controller_name(state, as);
  in.controller_os = std::string(pc::kOwnOsPlatform);
  in.node = std::move(node);
  in.attempt_id = as.attempt_id;
  return in;
}

std::optional<MeshNodeSummary> listed_node(const pc::MeshNodeSummary& node) {
  auto raw = json::RawJson::parse(pc::write_mesh_node_summary(node));
  if (!raw) return std::nullopt;
  return MeshNodeSummary{std::move(*raw)};
}

std::optional<SecretText> take_typed_pin(std::optional<std::string>& typed) {
  std::optional<SecretText> out;
  if (typed) {
    const std::string_view t = trim_white_space(*typed);
    if (!t.empty()) out.emplace(std::string(t));
    // Must follow the copy above, since `t` points into this string. It runs for blank input too.
    remote::e2ee::zeroize_string(*typed);
  }
  return out;
}

std::optional<SecretText> saved_pin(RemoteAppState& state, std::string_view host_id) {
  std::optional<SecretText> saved;
  state.bookmarks.read([&](const std::vector<remote::vault::SavedHostBookmark>& list) {
    for (const auto& b : list) {
      // An entry without a usable PIN doesn't end the search: with "  " in the first match and "
      // 1234 " in the second, the answer is "1234".
      if (b.host_id != host_id || !b.security_pin) continue;
      const std::string_view t = trim_white_space(*b.security_pin);
      if (t.empty()) continue;
      saved = SecretText(std::string(t));
      return;
    }
  });
  return saved;
}

std::optional<SecretText> typed_or_saved_pin(RemoteAppState& state, std::string_view host_id,
                                             std::optional<std::string>& typed) {
  // A blank typed PIN falls through to the saved one.
  if (auto pin = take_typed_pin(typed)) return pin;
  return saved_pin(state, host_id);
}

void register_client(RemoteAppState& state, const std::shared_ptr<TrpRemoteClient>& client) {
  // Registering the client that is already stored must not close it, hence the comparison.
  const auto replaced = state.clients->record(client->host_id(), client);
  if (replaced && replaced != client) replaced->disconnect();
}

// The coroutine starts only when awaited and holds just a view of `key`, so a temporary key has to
// be awaited in the same expression.
boost::asio::awaitable<Result<AsyncLock::Guard>> lock_host(RemoteAppState& state, std::string_view key,
                                                           std::chrono::milliseconds wait) {
  co_return co_await state.connect_locks.for_key(key)->lock(
      wait, "CONNECT_BUSY: another connect to this device did not finish in time");
}

// The id " h1 " gives "h1"; a blank id with "NAS.local:80" gives "addr:nas.local:80". Lower case
// lets two spellings of one address share a lock.
std::string host_lock_key(std::optional<std::string_view> host_id, std::string_view address) {
  if (host_id && !trim_white_space(*host_id).empty()) return std::string(trim_white_space(*host_id));
  return "addr:" + ascii_lower(address);
}

std::string session_limit_text(std::size_t cap) {
  return "SESSION_LIMIT: maximum " + std::to_string(cap) + " concurrent remote host sessions reached";
}

Result<ConnectedHostView> adopt_new_session(RemoteAppState& state, const std::shared_ptr<TrpRemoteClient>& client,
                                            AdoptedSessionFacts facts, std::optional<SecretText> pin,
                                            const ConnectAs& as) {
  // The id compared is the one the client reports. This check and the key check run before
  // anything is stored, so a session they refuse can't displace a working one.
  if (client->host_id() == state.device_id && !as.may_be_this_device) {
    client->disconnect();
    return fail(std::string(kSelfConnectionRefused));
  }
  if (as.pinned_key) {
    if (auto checked = client->verify_pinned_host_identity(*as.pinned_key); !checked) {
      client->disconnect();
      return fail(std::move(checked.error()));
    }
  }
  if (as.session_cap) {
    // Ended sessions make room (the next eviction reports them).
    const auto replaced = state.clients->record_if_room(client->host_id(), client, *as.session_cap);
    // The outer value says whether there was room, the inner one which client gave way, if one
    // did. With a cap of 2 and two other hosts live, a third host's session is closed here.
    if (!replaced) {
      client->disconnect();
      return fail(session_limit_text(*as.session_cap));
    }
    if (*replaced && *replaced != client) (*replaced)->disconnect();
  } else {
    register_client(state, client);
  }
  ConnectedHostView view = connected_host_view(*client);
  view.transport_kind = facts.kind;
  // The PIN goes in as a view into `pin`, so the reset has to wait until this call returns.
  state.session_leases.record_authorized_session_lease(
      *client, std::move(facts.lan_addr), std::move(facts.mesh_node), std::move(facts.peer_code),
      pin ? std::optional<std::string_view>(pin->view()) : std::nullopt);
  pin.reset();
  // With the back-off gone, a later silent upgrade of a relayed session may probe at once instead
  // of waiting out earlier failures.
  state.silent_upgrade_backoff.clear(client->host_id());
  return view;
}

Result<Connected> adopt(RemoteAppState& state, const std::shared_ptr<TrpRemoteClient>& client,
                        AdoptedSessionFacts facts, std::optional<SecretText> pin, const ConnectAs& as) {
  // On a refusal this returns the error with the client already closed.
  TRY(auto view, adopt_new_session(state, client, std::move(facts), std::move(pin), as));
  return Connected{client, std::move(view)};
}

}  // namespace tavo::app::connect
