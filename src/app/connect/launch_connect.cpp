#include "app/connect/launch_connect.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "app/connect/adopt.hpp"
#include "app/connect/host_address.hpp"
#include "app/connect/host_sessions.hpp"
#include "app/state/account_session.hpp"
#include "app/state/cloud_seams.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/async.hpp"
#include "base/utf8.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/cloud/smart_connect.hpp"

namespace tavo::app::connect {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::url::RemoteAppLaunchUri;
using remote::client::ConnectRequest;
using remote::client::SecretText;
using remote::client::TrpRemoteClient;
using ClientPtr = std::shared_ptr<TrpRemoteClient>;

// A host answering on the LAN answers well within this; anything slower goes the long way.
constexpr auto kQuickDirectAttempt = 800ms;

// What the host's bookmark and the account give a connect for a link, copied out of their
// locks.
struct LaunchDial {
  std::optional<std::string> saved_addr;  // the host's bookmark's address
  std::optional<SecretText> saved_pin;
  std::optional<std::string> saved_key;  // the identity key the bookmark remembers
  AccountFacts account;
};

bool names_port(const std::optional<std::string>& addr) { return addr && addr->find(':') != std::string::npos; }

LaunchDial launch_dial(RemoteAppState& state, const std::string& host) {
  LaunchDial dial;
  state.bookmarks.read([&](const std::vector<BookmarkStore::Bookmark>& list) {
    for (const auto& b : list) {
      if (b.host_id != host) continue;
      dial.saved_addr = b.addr;
      dial.saved_key = b.host_identity_pubkey_hex;
      break;
    }
  });
  dial.saved_pin = saved_pin(state, host);
  dial.account = account_facts(state);
  return dial;
}

// The link's host id is the one the session must prove, so its pinned key applies. The
// saved PIN goes only where the user saved it: a link naming another address could lead
// it to any listener. No account lease goes to an address a link chose.
ConnectRequest launch_connect_request(RemoteAppState& state, const std::string& address, const std::string& host,
                                      const LaunchDial& dial) {
  static const std::optional<SecretText> kNoPin;
  const bool saved_address = dial.saved_addr && same_host_address(*dial.saved_addr, address);
  ConnectRequest r = connect_request(state, {}, address, saved_address ? dial.saved_pin : kNoPin);
  r.account_user_id = dial.account.user_id();
  r.expected_host_id = host;
  return r;
}

// A listed node's device id and display name ("" where the entry has none).
std::pair<std::string, std::string> names_of(const MeshNodeSummary& node) {
  std::error_code ec;
  const auto value = boost::json::parse(node.listed.text(), ec);
  std::pair<std::string, std::string> names;
  if (ec || !value.is_object()) return names;
  const auto text = [&](const char* key) {
    const auto* field = value.as_object().if_contains(key);
    return field && field->is_string() ? std::string(field->as_string()) : std::string();
  };
  return {text("device_id"), text("display_name")};
}

// The node a link's host names: the device of that id, else the one device of that display
// name. A name that several devices of the account share is refused with the devices: a
// link must not pick one of them for the user.
Result<std::optional<std::size_t>> launch_node_of(const std::vector<MeshNodeSummary>& nodes, std::string_view host) {
  std::vector<std::size_t> named;
  std::string candidates;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto [id, name] = names_of(nodes[i]);
    if (!host.empty() && id == host) return std::optional(i);
    if (host.empty() || name != host) continue;
    named.push_back(i);
    candidates += (candidates.empty() ? "" : ", ") + id;
  }
  if (named.size() > 1) {
    return fail(fmt::format("LAUNCH_HOST_AMBIGUOUS: {} devices of your TaVo account are named '{}' ({}); put the "
                            "device id of the one you mean in the link's host",
                            named.size(), host, candidates));
  }
  if (named.empty()) return std::optional<std::size_t>();
  return std::optional(named.front());
}

// The account mesh: the node list is the cloud's own answer (over verified TLS, for this
// account's token), and the listed node is reached by the smart connect, the first saved
// self-hosted relay on offer. The saved PIN goes only to the bookmark's own host: a node
// matched by its display name may be another device.
asio::awaitable<Result<ClientPtr>> connect_through_mesh(RemoteAppState& state, const std::string& host,
                                                        const LaunchDial& dial) {
  const AccountFacts& account = dial.account;
  TRY_CO(auto nodes, co_await list_account_mesh_nodes(state.cloud_caches->http_clients, *account.cloud_url,
                                                      *account.access_token));
  TRY_CO(const auto listed, launch_node_of(nodes, host));
  if (!listed)
    co_return fail(fmt::format("host '{}' is unreachable directly and not found under your TaVo account mesh", host));
  TRY_CO(auto node, proto::cloud::read_mesh_node_text(nodes[*listed].listed.text()));
  TRY_CO(auto cloud, remote::cloud::CloudClient::create(&state.cloud_caches->http_clients, *account.cloud_url));

  static const std::optional<SecretText> kNoPin;
  const bool own_host = node.device_id == host;
  remote::cloud::SmartConnectInputs in = smart_connect_inputs(state, {}, std::move(node), own_host ? dial.saved_pin : kNoPin);
  in.cloud_client = std::move(cloud);
  in.access_token = account.access_token;
  in.account_user_id = account.user_id();
  in.lease = account.lease;
  if (auto relays = load_self_hosted_relays(state.cloud_caches->self_hosted_authorities, state.data_dir);
      !relays.empty()) {
    in.self_hosted_relay = std::move(relays.front());
  }
  TRY_CO(auto won, co_await remote::cloud::smart_connect_mesh_node(std::move(in)));
  co_return std::move(won.client);
}

asio::awaitable<Result<ClientPtr>> connect_for_launch(RemoteAppState& state, const RemoteAppLaunchUri& launch,
                                                      const LaunchDial& dial) {
  // The link's address is read as any typed one (a typo refused in words); a bookmark's
  // that does not read is passed over.
  std::optional<std::string> address;
  if (names_port(launch.addr)) {
    TRY_CO(address, read_host_address(*launch.addr));
  } else if (names_port(dial.saved_addr)) {
    if (auto read = read_host_address(*dial.saved_addr)) address = std::move(*read);
  }
  if (address) {
    auto quick = co_await with_timeout(
        TrpRemoteClient::connect_with_account(launch_connect_request(state, *address, launch.host, dial)),
        kQuickDirectAttempt, std::string("quick direct attempt timed out"));
    if (quick) co_return quick;
  }
  if (dial.account.cloud_url && dial.account.access_token && !dial.account.access_token->empty()) {
    co_return co_await connect_through_mesh(state, launch.host, dial);
  }
  co_return co_await TrpRemoteClient::connect_with_account(
      launch_connect_request(state, address.value_or(launch.host), launch.host, dial));
}

}  // namespace

asio::awaitable<Result<ClientPtr>> launch_session(RemoteAppState& state, const RemoteAppLaunchUri& launch) {
  if (auto live = get_client(state, launch.host)) co_return std::move(*live);
  state.account.ensure_active_lease();
  const LaunchDial dial = launch_dial(state, launch.host);
  TRY_CO(auto client, co_await connect_for_launch(state, launch, dial));
  // The session must also present the key the host's bookmark remembers: a trust reset
  // empties the pin store for the host, not its bookmark.
  ConnectAs as;
  as.pinned_key = dial.saved_key;
  as.may_be_this_device = true;
  TRY_CO_VOID(adopt_new_session(state, client, AdoptedSessionFacts{transport_path_kind(*client)}, std::nullopt, as));
  co_return client;
}

}  // namespace tavo::app::connect
