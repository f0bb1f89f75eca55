#include "app/commands/relay_commands.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/json/parse.hpp>

#include "app/commands/answers.hpp"
#include "app/connect/relay_connect.hpp"
#include "app/state/account_session.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/runtime.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/mesh_api.hpp"
#include "remote/cloud/official_relay_certs.hpp"

namespace tavo::app::commands {
namespace {

namespace asio = boost::asio;
namespace cloud = remote::cloud;

asio::awaitable<CommandResult> connect_cloud_relay_node_body(CommandCall call) {
  auto connected = co_await connect::connect_cloud_relay_node_inner(*call.state, call.args.text(0), call.args.opt_text(1),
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
