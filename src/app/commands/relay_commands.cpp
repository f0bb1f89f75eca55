#include "app/commands/relay_commands.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/json/parse.hpp>

#include "app/base/device_name.hpp"
#include "app/commands/answers.hpp"
#include "app/connect/connect.hpp"
#include "app/connect/host_sessions.hpp"
#include "app/state/account_session.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "proto/cloud/mesh_registration.hpp"
#include "proto/cloud/relay_session.hpp"
#include "remote/client/connect_request.hpp"
#include "remote/client/secret_text.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/mesh_api.hpp"
#include "remote/cloud/official_relay_certs.hpp"
#include "remote/cloud/relay_path.hpp"
#include "remote/cloud/relay_session.hpp"

namespace tavo::app::commands {
namespace {

namespace asio = boost::asio;
namespace cloud = remote::cloud;
using remote::client::SecretText;
using remote::client::TrpRemoteClient;

asio::awaitable<CommandResult> connect_cloud_relay_node_body(CommandCall call) {
  auto connected = co_await connect_cloud_relay_node_inner(*call.state, call.args.text(0), call.args.opt_text(1),
                                                           call.args.opt_text(2));
  if (!connected) co_return fail(std::move(connected.error()));
  boost::json::value out = record_value(connected->view);
  out.as_object()["policy"] =
      connected->policy.text().empty() ? boost::json::value(nullptr) : boost::json::parse(connected->policy.text());
  co_return out;
}

asio::awaitable<CommandResult> list_official_relay_nodes_body(CommandCall call) {
  TRY_CO(auto certs, co_await list_official_relay_nodes_inner(*call.state));
  co_return record_list_value(certs);
}

constexpr AsyncBodyEntry kRelayAsyncBodies[] = {
    {"connect_cloud_relay_node", &connect_cloud_relay_node_body},
    {"list_official_relay_nodes", &list_official_relay_nodes_body},
};

}  // namespace

asio::awaitable<Result<CloudRelayConnection>> connect_cloud_relay_node_inner(
    RemoteAppState& state, std::string target_device_id, std::optional<std::string> security_pin,
    std::optional<std::string> preferred_official_node_id) {
  // The typed PIN becomes a secret at once; the argument is wiped whatever happens next.
  std::optional<SecretText> pin = connect::take_typed_pin(security_pin);
  const std::string target(trim_white_space(target_device_id));
  if (target == state.device_id) co_return fail(std::string(connect::kSelfConnectionRefused));
  state.account.ensure_active_lease();

  std::optional<std::string> cloud_url;
  std::optional<std::string> access_token;
  std::optional<proto::records::DeviceMeshLease> lease;
  {
    const AccountSessionView stored = state.account.view();
    cloud_url = stored.cloud_url;
    access_token = stored.access_token;
    lease = stored.lease;
  }
  if (!cloud_url || !access_token) co_return fail(std::string(kRelayNeedsCloudSignIn));

  const std::string device_name = resolve_local_device_name(state.data_dir);
  TRY_CO(auto client, cloud::CloudClient::create(&state.cloud_caches->http_clients, *cloud_url));
  cloud::RelaySessionAsk ask;
  ask.target_device_id = target_device_id;
  ask.controller_device_id = state.device_id;
  ask.controller_device_name = device_name;
  ask.controller_os = std::string(proto::cloud::kOwnOsPlatform);
  ask.preferred_relay_node_id = preferred_official_node_id;
  TRY_CO(auto ticket, co_await cloud::open_relay_session_smart_with_controller(client, *access_token, std::move(ask)));
  if (auto refused = cloud::refuse_unsafe_relay_ticket(*state.cloud_caches->net, client.base_url(), ticket)) {
    co_return fail(std::move(*refused));
  }

  remote::client::ConnectRequest request;
  request.controller = state.controller;
  request.address = proto::cloud::RelaySessionTicket::controller_ws_url(ticket);
  request.client_name = device_name;
  request.client_platform = std::string(proto::cloud::kOwnOsPlatform);
  // The connect binds and wipes its own copy; ours stays for the lease record.
  if (pin) request.secret.emplace(std::string(pin->view()));
  if (lease) request.account_user_id = lease->user_id;
  request.lease = std::move(lease);
  // The cloud names a device: whoever answers through the relay must be that device.
  request.expected_host_id = target;
  auto connected =
      co_await TrpRemoteClient::connect_via_relay_with_account(std::move(request), cloud::kOfficialRelayKind);
  if (!connected) co_return fail(cloud::redact_ticket_urls(std::move(connected.error()), ticket));
  const std::shared_ptr<TrpRemoteClient> session = std::move(*connected);

  TRY_CO(auto view, connect::adopt_new_session(state, session,
                                               connect::AdoptedSessionFacts{connect::transport_path_kind(*session)},
                                               std::move(pin)));
  view.addr = "relay://" + target_device_id;
  co_return CloudRelayConnection{std::move(view), ticket.policy};
}

asio::awaitable<Result<std::vector<proto::cloud::OfficialRelayNodeCert>>> list_official_relay_nodes_inner(
    RemoteAppState& state) {
  std::optional<std::string> cloud_url;
  std::optional<std::string> access_token;
  {
    const AccountSessionView stored = state.account.view();
    cloud_url = stored.cloud_url;
    access_token = stored.access_token;
  }
  if (!cloud_url || !access_token) co_return std::vector<proto::cloud::OfficialRelayNodeCert>{};
  TRY_CO(auto client, cloud::CloudClient::create(&state.cloud_caches->http_clients, *cloud_url));
  // Verified under this cloud's configured key (a reply naming another key is refused
  // whole) and cached before they come back.
  TRY_CO(auto certs, co_await cloud::list_official_relay_nodes(state.cloud_caches->official_relays, client,
                                                               *access_token));
  spawn_detached("tavo-relay-nearest-warm",
                 cloud::warmup_nearest_official_relay_nodes(state.cloud_caches, client.base_url(), certs));
  co_return certs;
}

std::span<const AsyncBodyEntry> relay_async_bodies() { return kRelayAsyncBodies; }

}  // namespace tavo::app::commands
