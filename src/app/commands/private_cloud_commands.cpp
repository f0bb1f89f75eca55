#include "app/commands/private_cloud_commands.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/json/parse.hpp>

#include "app/base/device_name.hpp"
#include "app/commands/answers.hpp"
#include "app/connect/room_connect.hpp"
#include "app/state/account_session.hpp"
#include "app/state/account_upkeep.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/utf8.hpp"
#include "proto/cloud/mesh_registration.hpp"
#include "proto/cloud/self_hosted.hpp"
#include "remote/client/secret_text.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/cloud/private_node.hpp"
#include "remote/cloud/self_hosted_registry.hpp"

namespace tavo::app::commands {

namespace asio = boost::asio;
namespace cloud = remote::cloud;
namespace pc = proto::cloud;
using remote::client::SecretText;

namespace {

asio::awaitable<CommandResult> set_private_cloud_config_body(CommandCall call) {
  TRY_CO(auto status, co_await set_private_cloud_config_inner(call.owners.account(), call.owners.data_dir(),
                                                                        call.owners.device_id(), call.args.text(0),
                                                                        call.args.opt_text(1)));
  co_return record_value(status);
}

asio::awaitable<CommandResult> list_private_cloud_peers_body(CommandCall call) {
  TRY_CO(auto nodes, co_await list_private_cloud_peers_inner(call.owners.account(), call.owners.private_node_peers()));
  co_return boost::json::parse(pc::write_mesh_node_list(nodes));
}

asio::awaitable<CommandResult> connect_self_hosted_room_node_body(CommandCall call) {
  TRY_CO(auto view, co_await connect::connect_self_hosted_room_node_inner(*call.state, call.args.text(0), call.args.text(1),
                                                                 call.args.opt_text(2), call.args.opt_text(3)));
  co_return record_value(view);
}

constexpr AsyncBodyEntry kPrivateCloudAsyncBodies[] = {
    {"set_private_cloud_config", &set_private_cloud_config_body},
    {"list_private_cloud_peers", &list_private_cloud_peers_body},
    {"connect_self_hosted_room_node", &connect_self_hosted_room_node_body},
};

}  // namespace

asio::awaitable<Result<PrivateCloudStatusView>> set_private_cloud_config_inner(AccountStore& account,
                                                                              std::filesystem::path data_dir,
                                                                              std::string device_id,
                                                                              std::string node_addr,
                                                                              std::optional<std::string> access_key) {
  TRY_CO(const auto node, pc::normalize_private_node_ws_url(node_addr));
  TRY_CO(const auto key, pc::validate_self_hosted_access_key(access_key ? std::optional<std::string_view>(*access_key)
                                                                         : std::nullopt));
  TRY_CO_VOID(cloud::require_tls_off_device(node));
  TRY_CO_VOID(co_await cloud::probe_private_node_connection(account.cloud_http_clients(), node, key));

  const cloud::StandbySelfHostedConfig config{node, pc::derive_peer_code(device_id), key};
  // The registry trusts the node's authority only once the file holds it.
  TRY_CO_VOID(cloud::save_standby_self_hosted(account.self_hosted_authorities(), data_dir, config));
  account.set_standby(config);
  account.reconfigure_standby();
  co_return current_private_cloud_status(account, device_id);
}

asio::awaitable<Result<std::vector<pc::MeshNodeSummary>>> list_private_cloud_peers_inner(const AccountStore& account,
                                                                                         cloud::PrivateNodePeerCache& peers) {
  const auto config = account.standby_config();
  if (!config) co_return std::vector<pc::MeshNodeSummary>{};
  co_return co_await cloud::list_private_node_peers(peers, account.cloud_http_clients(), config->ws_url, config->access_token);
}

std::span<const AsyncBodyEntry> private_cloud_async_bodies() { return kPrivateCloudAsyncBodies; }

}  // namespace tavo::app::commands
