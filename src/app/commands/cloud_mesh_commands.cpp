#include "app/commands/cloud_mesh_commands.hpp"

#include <mutex>
#include <shared_mutex>

#include <boost/json/parse.hpp>

#include "app/base/small_file.hpp"
#include "app/commands/answers.hpp"
#include "app/connect/mesh_peers_cache.hpp"
#include "app/state/account_upkeep.hpp"
#include "app/state/cloud_seams.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/cloud_trust.hpp"
#include "remote/cloud/lease_check.hpp"
#include "remote/cloud/mesh_api.hpp"

namespace tavo::app::commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace cloud = remote::cloud;

asio::awaitable<Result<std::vector<proto::cloud::MeshNodeSummary>>> list_cloud_mesh_nodes_inner(RemoteAppState& state) {
  const auto session = state.account.cloud_session();
  if (!session) co_return std::vector<proto::cloud::MeshNodeSummary>{};
  const auto& [cloud_url, access_token] = *session;
  TRY_CO(auto client, cloud::CloudClient::create(&state.cloud_caches->http_clients, cloud_url));
  TRY_CO(auto list, co_await cloud::list_nodes(client, access_token));
  // The caller still gets the list; the cache only while the session it came from lasts.
  (void)state.account.while_cloud_session_is(cloud_url, access_token,
                                             [&] { connect::write_mesh_peers_cache(state.data_dir, list.entries); });
  co_return std::move(list.entries);
}

asio::awaitable<Result<AccountSessionView>> refresh_cloud_policy_inner(RemoteAppState& state) {
  const AccountSessionView stored = state.account.view();
  const std::optional<std::string>& cloud_url = stored.cloud_url;
  const std::optional<std::string>& access_token = stored.access_token;
  if (!cloud_url || !access_token) co_return fail(std::string(kNotSignedInToCloud));
  const std::string device_id = stored.device_id.empty() ? state.device_id : stored.device_id;

  TRY_CO(auto client, cloud::CloudClient::create(&state.cloud_caches->http_clients, *cloud_url));
  TRY_CO(auto answer, co_await cloud::refresh_policy(client, *access_token, device_id));
  // The lease must name this device itself, whatever id the view holds.
  TRY_CO(const auto trust, cloud::check_own_lease(answer.lease, client.base_url(),
                                                  cloud::OwnDevice{state.device_id, state.host_public_key_hex},
                                                  cloud::now_epoch_ms()));

  AccountSessionView view = stored;
  if (!trim_white_space(answer.display_name).empty()) view.display_name = answer.display_name;
  if (answer.avatar.empty()) {
    view.avatar.reset();
  } else {
    view.avatar = answer.avatar;
  }
  view.lease = answer.lease;
  if (trust == cloud::LeaseTrust::unverified) view.cloud_error = cloud::cloud_authority_unknown_text(client.base_url());
  std::optional<PersistedCloudSession> session;
  if (!(view.signed_in && view.trust_mode == "temporary")) {
    session = PersistedCloudSession{*cloud_url, *access_token, view.refresh_token.value_or(std::string()),
                                    answer.lease};
  }
  if (!state.account.renew_if_unchanged(stored, view, session)) co_return fail(std::string(kAccountChangedText));
  co_return view;
}

namespace {

asio::awaitable<CommandResult> list_cloud_mesh_nodes(CommandCall call) {
  TRY_CO(auto nodes, co_await list_cloud_mesh_nodes_inner(*call.state));
  co_return boost::json::parse(proto::cloud::write_mesh_node_list(nodes));
}

asio::awaitable<CommandResult> refresh_cloud_policy(CommandCall call) {
  TRY_CO(auto view, co_await refresh_cloud_policy_inner(*call.state));
  co_return account_value(view);
}

constexpr AsyncBodyEntry kCloudMeshAsyncBodies[] = {
    {"list_cloud_mesh_nodes", &list_cloud_mesh_nodes},
    {"refresh_cloud_policy", &refresh_cloud_policy},
};

}  // namespace

std::span<const AsyncBodyEntry> cloud_mesh_async_bodies() { return kCloudMeshAsyncBodies; }

}  // namespace tavo::app::commands
