#include "app/commands/apps.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "app/base/device_name.hpp"
#include "app/base/version.hpp"
#include "app/commands/answers.hpp"
#include "app/connect/connect.hpp"
#include "app/connect/host_sessions.hpp"
#include "app/state/account_session.hpp"
#include "app/state/cloud_seams.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/async.hpp"
#include "base/utf8.hpp"
#include "remote/client/secret_text.hpp"
#include "remote/client/typed_requests.hpp"
#include "remote/cloud/smart_connect.hpp"

namespace tavo::app::commands {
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

// What a connect for a link may use, copied out of the state's locks.
struct LaunchDialContext {
  std::optional<std::string> saved_addr;  // the host's bookmark's address
  SecretText saved_pin;                   // empty: none saved
  std::optional<std::string> saved_key;   // the identity key the bookmark remembers
  std::optional<std::string> account_user_id;
  std::optional<proto::records::DeviceMeshLease> lease;
  std::optional<std::string> cloud_url;
  SecretText access_token;
  std::string device_name;
  std::string own_device_id;
  std::filesystem::path data_dir;
  std::shared_ptr<remote::client::ControllerContext> controller;
  std::shared_ptr<remote::cloud::CloudCaches> cloud_caches;
};

bool names_port(const std::optional<std::string>& addr) { return addr && addr->find(':') != std::string::npos; }

LaunchDialContext dial_context(RemoteAppState& state, const std::string& host) {
  LaunchDialContext ctx;
  state.bookmarks.read([&](const std::vector<BookmarkStore::Bookmark>& list) {
    for (const auto& b : list) {
      if (b.host_id != host) continue;
      ctx.saved_addr = b.addr;
      if (b.security_pin) ctx.saved_pin = SecretText(*b.security_pin);
      ctx.saved_key = b.host_identity_pubkey_hex;
      break;
    }
  });
  {
    const AccountSessionView account = state.account.view();
    ctx.cloud_url = account.cloud_url;
    if (account.access_token) ctx.access_token = SecretText(*account.access_token);
    if (account.lease) ctx.account_user_id = account.lease->user_id;
    ctx.lease = account.lease;
  }
  ctx.device_name = resolve_local_device_name(state.data_dir);
  ctx.own_device_id = state.device_id;
  ctx.data_dir = state.data_dir;
  ctx.controller = state.controller;
  ctx.cloud_caches = state.cloud_caches;
  return ctx;
}

// The link's host id is the one the session must prove, so its pinned key applies. The
// saved PIN goes only where the user saved it: a link naming another address could lead
// it to any listener. No account lease goes to an address a link chose.
ConnectRequest launch_connect_request(const std::string& address, const std::string& host,
                                      const LaunchDialContext& ctx) {
  ConnectRequest r;
  r.controller = ctx.controller;
  r.address = address;
  r.client_name = ctx.device_name;
  r.client_platform = std::string(kPlatformName);
  r.account_user_id = ctx.account_user_id;
  r.expected_host_id = host;
  const bool saved_address =
      ctx.saved_addr && connect::format_host_port(*ctx.saved_addr, kPreferredHostPort) ==
                            connect::format_host_port(address, kPreferredHostPort);
  if (saved_address && !ctx.saved_pin.view().empty()) r.secret.emplace(std::string(ctx.saved_pin.view()));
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
asio::awaitable<Result<ClientPtr>> connect_through_mesh(const std::string& host, const LaunchDialContext& ctx) {
  TRY_CO(auto nodes, co_await list_account_mesh_nodes(ctx.cloud_caches->http_clients, *ctx.cloud_url, std::string(ctx.access_token.view())));
  TRY_CO(const auto listed, launch_node_of(nodes, host));
  if (!listed)
    co_return fail(fmt::format("host '{}' is unreachable directly and not found under your TaVo account mesh", host));
  TRY_CO(auto node, proto::cloud::read_mesh_node_text(nodes[*listed].listed.text()));
  TRY_CO(auto cloud, remote::cloud::CloudClient::create(&ctx.cloud_caches->http_clients, *ctx.cloud_url));

  remote::cloud::SmartConnectInputs in;
  in.controller = ctx.controller;
  in.caches = ctx.cloud_caches;
  if (node.device_id == host && !ctx.saved_pin.view().empty()) in.security_pin.emplace(ctx.saved_pin.view());
  in.controller_device_id = ctx.own_device_id;
  in.controller_device_name = ctx.device_name;
  in.controller_os = std::string(kPlatformName);
  in.node = std::move(node);
  in.cloud_client = std::move(cloud);
  in.access_token = std::string(ctx.access_token.view());
  in.account_user_id = ctx.account_user_id;
  in.lease = ctx.lease;
  if (auto relays = load_self_hosted_relays(ctx.cloud_caches->self_hosted_authorities, ctx.data_dir); !relays.empty()) {
    in.self_hosted_relay = std::move(relays.front());
  }
  TRY_CO(auto won, co_await remote::cloud::smart_connect_mesh_node(std::move(in)));
  co_return std::move(won.client);
}

asio::awaitable<Result<ClientPtr>> connect_for_launch(const RemoteAppLaunchUri& launch, const LaunchDialContext& ctx) {
  std::optional<std::string> dial;
  if (names_port(launch.addr)) {
    dial = std::string(trim_white_space(*launch.addr));
  } else if (names_port(ctx.saved_addr)) {
    dial = std::string(trim_white_space(*ctx.saved_addr));
  }
  if (dial) {
    auto quick = co_await with_timeout(
        TrpRemoteClient::connect_with_account(launch_connect_request(*dial, launch.host, ctx)),
        kQuickDirectAttempt, std::string("quick direct attempt timed out"));
    if (quick) co_return quick;
  }
  if (ctx.cloud_url && !ctx.access_token.view().empty()) co_return co_await connect_through_mesh(launch.host, ctx);
  co_return co_await TrpRemoteClient::connect_with_account(
      launch_connect_request(dial.value_or(launch.host), launch.host, ctx));
}

asio::awaitable<CommandResult> list_remote_apps(CommandCall call) {
  TRY_CO(auto client, call.owners.clients().get(call.args.text(0)));
  TRY_CO(auto apps, co_await remote::client::list_apps(*client, call.args.text(1)));
  co_return record_list_value(apps);
}

asio::awaitable<CommandResult> launch_remote_app(CommandCall call) {
  TRY_CO(auto client, call.owners.clients().get(call.args.text(0)));
  TRY_CO_VOID(co_await remote::client::launch_app(*client, call.args.text(1), call.args.text(2),
                                                  call.args.boolean(3), call.args.opt_text(4)));
  co_return boost::json::value(nullptr);
}

asio::awaitable<CommandResult> ensure_remote_app_ready(CommandCall call) {
  TRY_CO(auto view, co_await ensure_remote_app_ready_inner(call.state, call.args.get<RemoteAppLaunchUri>(0)));
  co_return record_value(view);
}

constexpr AsyncBodyEntry kAppAsyncBodies[] = {
    {"list_remote_apps", &list_remote_apps},
    {"launch_remote_app", &launch_remote_app},
    {"ensure_remote_app_ready", &ensure_remote_app_ready},
};

}  // namespace

asio::awaitable<Result<ConnectedHostView>> ensure_remote_app_ready_inner(std::shared_ptr<RemoteAppState> state,
                                                                         RemoteAppLaunchUri launch) {
  ClientPtr client;
  if (auto live = get_client(*state, launch.host)) {
    client = std::move(*live);
  } else {
    state->account.ensure_active_lease();
    const LaunchDialContext ctx = dial_context(*state, launch.host);
    TRY_CO(client, co_await connect_for_launch(launch, ctx));
    // The session must also present the key the host's bookmark remembers: a trust reset
    // empties the pin store for the host, not its bookmark.
    if (ctx.saved_key) {
      if (auto checked = client->verify_pinned_host_identity(*ctx.saved_key); !checked) {
        client->disconnect();
        co_return std::unexpected(std::move(checked.error()));
      }
    }
    state->session_leases.record_authorized_session_lease(*client, std::nullopt, std::nullopt, std::nullopt,
                                                          std::nullopt);
    connect::register_client(*state, client);
  }
  TRY_CO_VOID(co_await remote::client::ensure_app_ready(*client, launch.target, launch.package_name,
                                                        launch.orientation));
  co_return connect::connected_host_view(*client);
}

std::span<const AsyncBodyEntry> app_async_bodies() { return kAppAsyncBodies; }

}  // namespace tavo::app::commands
