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
#include "app/connect/connect.hpp"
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
using remote::client::SecretText;
using remote::client::TrpRemoteClient;
using ClientPtr = std::shared_ptr<TrpRemoteClient>;

// A host answering on the LAN answers well within this; anything slower goes the long way.
constexpr auto kQuickDirectAttempt = 800ms;
// How much of a link's host a refusal shows.
constexpr std::size_t kMaxShownHostChars = 64;

// What the host's bookmark and the account give a connect for a link, copied out of their
// locks.
struct LaunchDial {
  std::optional<std::string> saved_addr;  // the host's bookmark's address
  std::optional<SecretText> saved_pin;
  std::optional<std::string> saved_key;  // the identity key the bookmark remembers
  AccountFacts account;
};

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

// Whether a refusal may quote the link's host: short, and every character of it shows as
// itself. A link may come from any page; anything else is not echoed.
bool shows_as_itself(std::string_view host) {
  bool shows = is_valid_utf8(host) && !host.empty() && count_chars(host) <= kMaxShownHostChars;
  for (std::size_t i = 0; shows && i < host.size(); ++i) {
    if ((static_cast<unsigned char>(host[i]) & 0xc0) == 0x80) continue;
    shows = named_character(host, i).starts_with('\'');
  }
  return shows;
}

// Who the session of a link must be: the link's host id (so its pinned key applies), with
// the key its bookmark remembers (a trust reset empties the pin store for the host, not
// its bookmark); it may be this device's own host, to show one of its apps.
ConnectAs launch_as(const LaunchDial& dial) {
  ConnectAs as;
  as.pinned_key = dial.saved_key;
  as.may_be_this_device = true;
  return as;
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
    return fail(fmt::format("LAUNCH_HOST_AMBIGUOUS: {} devices of your TaVo account {} ({}); put the "
                            "device id of the one you mean in the link's host",
                            named.size(),
                            shows_as_itself(host) ? "are named '" + std::string(host) + "'"
                                                  : std::string("go by the name the link gives"),
                            candidates));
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
    co_return fail(fmt::format("{} is unreachable directly and not found under your TaVo account mesh",
                               shows_as_itself(host) ? "host '" + host + "'" : std::string("the host the link names")));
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
  TRY_CO_VOID(adopt_new_session(state, won.client, AdoptedSessionFacts{transport_path_kind(*won.client)}, std::nullopt,
                                launch_as(dial)));
  co_return std::move(won.client);
}

// The link's address (read as any typed one: a typo refused in words), else the host's
// bookmark's (passed over when it does not read), else the link's host itself read as an
// address; a saved address the link writes in another form is the saved one, so the saved
// PIN goes where the user saved it and nowhere else. The refusal of the host as an address
// when none is found.
Result<std::string> link_address(const RemoteAppLaunchUri& launch, const LaunchDial& dial) {
  std::optional<std::string> saved;
  if (dial.saved_addr) {
    if (auto read = read_host_address(*dial.saved_addr)) saved = std::move(*read);
  }
  if (launch.addr && !trim_white_space(*launch.addr).empty()) {
    TRY(auto address, read_host_address(*launch.addr));
    if (saved && same_host_address(*saved, address)) return std::move(*saved);
    return address;
  }
  if (saved) return std::move(*saved);
  return read_host_address(launch.host);
}

// The one address connect, as the link's host, within `reach_limit` when given. The saved
// PIN goes only to the bookmark's own address; no account lease goes to an address the link
// chose.
asio::awaitable<Result<ClientPtr>> dial_link(RemoteAppState& state, const RemoteAppLaunchUri& launch,
                                             const LaunchDial& dial, const std::string& address,
                                             std::optional<std::chrono::milliseconds> reach_limit,
                                             std::optional<AsyncLock::Guard> lock) {
  const bool saved_address = dial.saved_addr && same_host_address(*dial.saved_addr, address);
  AddressDial d{.typed = address,
                .expected_host_id = launch.host,
                .pin = saved_address && dial.saved_pin ? std::optional<SecretText>(std::string(dial.saved_pin->view()))
                                                       : std::nullopt,
                .with_account_lease = false,
                .lease_keeps_pin = false,
                .reach_limit = reach_limit,
                .lock = std::move(lock)};
  TRY_CO(auto connected, co_await connect_address(state, launch_as(dial), std::move(d)));
  co_return std::move(connected.client);
}

asio::awaitable<Result<ClientPtr>> connect_for_launch(RemoteAppState& state, const RemoteAppLaunchUri& launch,
                                                      const LaunchDial& dial, AsyncLock::Guard lock) {
  auto address = link_address(launch, dial);
  const bool signed_in = dial.account.cloud_url && dial.account.access_token && !dial.account.access_token->empty();
  if (!address && launch.addr && !trim_white_space(*launch.addr).empty()) co_return fail(std::move(address.error()));
  if (address) {
    // The bound covers reaching the host: a host that asks for a PIN or its user's approval
    // has answered, and its prompt is this connect's.
    auto quick = co_await dial_link(state, launch, dial, *address, kQuickDirectAttempt, std::move(lock));
    if (quick || (!signed_in && quick.error() != kReachTimedOut)) co_return quick;
  }
  if (signed_in) co_return co_await connect_through_mesh(state, launch.host, dial);
  if (!address) co_return fail(std::move(address.error()));
  co_return co_await dial_link(state, launch, dial, *address, std::nullopt, std::nullopt);
}

}  // namespace

asio::awaitable<Result<ClientPtr>> launch_session(RemoteAppState& state, const RemoteAppLaunchUri& launch) {
  if (auto live = get_client(state, launch.host)) co_return std::move(*live);
  TRY_CO(auto lock, co_await lock_host(state, host_lock_key(launch.host, launch.host)));
  if (auto live = get_client(state, launch.host)) co_return std::move(*live);
  state.account.ensure_active_lease();
  const LaunchDial dial = launch_dial(state, launch.host);
  co_return co_await connect_for_launch(state, launch, dial, std::move(lock));
}

}  // namespace tavo::app::connect
