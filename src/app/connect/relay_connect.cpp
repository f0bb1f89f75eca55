#include "app/connect/relay_connect.hpp"

#include <utility>

#include "app/connect/adopt.hpp"
#include "app/connect/host_sessions.hpp"
#include "app/state/account_session.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/utf8.hpp"
#include "proto/cloud/mesh_registration.hpp"
#include "proto/cloud/relay_session.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/official_relay_certs.hpp"
#include "remote/cloud/relay_path.hpp"
#include "remote/cloud/relay_session.hpp"

namespace tavo::app::connect {

namespace asio = boost::asio;
namespace cloud = remote::cloud;
using remote::client::SecretText;
using remote::client::TrpRemoteClient;

asio::awaitable<Result<CloudRelayConnection>> connect_cloud_relay_node_inner(
    RemoteAppState& state, std::string target_device_id, std::optional<std::string> security_pin,
    std::optional<std::string> preferred_official_node_id) {
  // The typed PIN becomes a secret at once; the argument is wiped whatever happens next.
  std::optional<SecretText> pin = take_typed_pin(security_pin);
  const std::string target(trim_white_space(target_device_id));
  if (target == state.device_id) co_return fail(std::string(kSelfConnectionRefused));
  state.account.ensure_active_lease();

  AccountFacts account = account_facts(state);
  if (!account.cloud_url || !account.access_token) co_return fail(std::string(kRelayNeedsCloudSignIn));

  TRY_CO(auto client, cloud::CloudClient::create(&state.cloud_caches->http_clients, *account.cloud_url));
  cloud::RelaySessionAsk ask;
  ask.target_device_id = target_device_id;
  ask.controller_device_id = state.device_id;
  ask.controller_device_name = controller_name(state, {});
  ask.controller_os = std::string(proto::cloud::kOwnOsPlatform);
  ask.preferred_relay_node_id = std::move(preferred_official_node_id);
  TRY_CO(auto ticket,
         co_await cloud::open_relay_session_smart_with_controller(client, *account.access_token, std::move(ask)));
  if (auto refused = cloud::refuse_unsafe_relay_ticket(*state.cloud_caches->net, client.base_url(), ticket)) {
    co_return fail(std::move(*refused));
  }

  remote::client::ConnectRequest request =
      connect_request(state, {}, proto::cloud::RelaySessionTicket::controller_ws_url(ticket), pin);
  request.account_user_id = account.user_id();
  request.lease = std::move(account.lease);
  // The cloud names a device: whoever answers through the relay must be that device.
  request.expected_host_id = target;
  auto connected =
      co_await TrpRemoteClient::connect_via_relay_with_account(std::move(request), cloud::kOfficialRelayKind);
  if (!connected) co_return fail(cloud::redact_ticket_urls(std::move(connected.error()), ticket));
  const std::shared_ptr<TrpRemoteClient> session = std::move(*connected);

  TRY_CO(auto view, adopt_new_session(state, session, AdoptedSessionFacts{transport_path_kind(*session)},
                                      std::move(pin)));
  view.addr = "relay://" + target_device_id;
  co_return CloudRelayConnection{std::move(view), ticket.policy};
}

}  // namespace tavo::app::connect
