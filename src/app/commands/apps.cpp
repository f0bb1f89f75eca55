#include "app/commands/apps.hpp"

#include <memory>
#include <utility>

#include "app/commands/answers.hpp"
#include "app/connect/host_sessions.hpp"
#include "app/connect/launch_connect.hpp"
#include "app/state/remote_app_state.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/client/typed_requests.hpp"

namespace tavo::app::commands {
namespace {

namespace asio = boost::asio;
using proto::url::RemoteAppLaunchUri;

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
  TRY_CO(const auto client, co_await connect::launch_session(*state, launch));
  TRY_CO_VOID(co_await remote::client::ensure_app_ready(*client, launch.target, launch.package_name,
                                                        launch.orientation));
  co_return connect::connected_host_view(*client);
}

std::span<const AsyncBodyEntry> app_async_bodies() { return kAppAsyncBodies; }

}  // namespace tavo::app::commands
