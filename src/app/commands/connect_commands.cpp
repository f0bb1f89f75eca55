#include "app/commands/connect_commands.hpp"

#include <utility>

#include <boost/json/value.hpp>

#include "app/commands/answers.hpp"
#include "app/commands/command_args.hpp"
#include "app/connect/connect.hpp"
#include "app/connect/host_sessions.hpp"
#include "app/connect/mesh_connect.hpp"
#include "app/connect/room_connect.hpp"
#include "app/state/app_events.hpp"
#include "app/state/remote_app_state.hpp"
#include "proto/cloud/mesh_node.hpp"

namespace tavo::app::commands {
namespace {

namespace asio = boost::asio;

asio::awaitable<CommandResult> connect_remote_host_body(CommandCall call) {
  auto view = co_await connect::connect_remote_host_inner(*call.state, call.args.text(0), call.args.opt_text(1),
                                                          call.args.boolean(2));
  if (!view) co_return fail(std::move(view.error()));
  co_return record_value(*view);
}

asio::awaitable<CommandResult> submit_pending_connect_auth_body(CommandCall call) {
  TRY_CO_VOID(co_await connect::submit_pending_connect_auth(*call.state, call.args.opt_text(0),
                                                            call.args.opt_text(1), call.args.text(2),
                                                            call.args.opt_bool(3)));
  co_return boost::json::value(nullptr);
}

asio::awaitable<CommandResult> try_silent_upgrade_connection_body(CommandCall call) {
  const auto view = co_await connect::try_silent_upgrade_connection_inner(
      *call.state, call.args.text(0), call.args.opt_text(1), call.args.opt_bool(2).value_or(false),
      call.args.opt_bool(3).value_or(false));
  if (!view) co_return boost::json::value(nullptr);
  co_return record_value(*view);
}

asio::awaitable<CommandResult> reconnect_host_via_relay_body(CommandCall call) {
  auto view = co_await connect::reconnect_host_via_relay_inner(*call.state, call.args.text(0), call.args.opt_text(1));
  if (!view) co_return fail(std::move(view.error()));
  co_return record_value(*view);
}

constexpr AsyncBodyEntry kConnectAsyncBodies[] = {
    {"connect_remote_host", &connect_remote_host_body},
    {"submit_pending_connect_auth", &submit_pending_connect_auth_body},
    {"try_silent_upgrade_connection", &try_silent_upgrade_connection_body},
    {"reconnect_host_via_relay", &reconnect_host_via_relay_body},
};

asio::awaitable<CommandResult> smart_connect_mesh_node_body(CommandCall call) {
  auto listed = call.args.get<MeshNodeSummary>(0);
  if (auto node = proto::cloud::read_mesh_node_text(listed.listed.text()); !node) {
    co_return fail(invalid_args("smart_connect_mesh_node", "node", node.error()));
  }
  TRY_CO(auto view, co_await connect::smart_connect_mesh_node_inner(
                        *call.state, std::move(listed), call.args.opt_text(1), call.args.opt_text(2),
                        call.args.opt_text(3), call.args.opt_bool(4).value_or(false)));
  co_return record_value(view);
}

asio::awaitable<CommandResult> connect_private_cloud_peer_id_body(CommandCall call) {
  TRY_CO(auto view,
         co_await connect::connect_private_cloud_peer_id_inner(*call.state, call.args.text(0), call.args.opt_text(1)));
  co_return record_value(view);
}

constexpr AsyncBodyEntry kMeshConnectAsyncBodies[] = {
    {"smart_connect_mesh_node", &smart_connect_mesh_node_body},
    {"connect_private_cloud_peer_id", &connect_private_cloud_peer_id_body},
};

// The calls that come without a front-end still run every step; their events go nowhere.
class NoEvents final : public AppEvents {
 public:
  void emit(std::string_view, std::string_view) override {}
};

AppEvents& events_of(const CommandCall& call) {
  static NoEvents none;
  return call.app ? *call.app : none;
}

CommandResult list_connected_hosts_body(const CommandCall& call) {
  return record_list_value(connect::list_connected_hosts(*call.state, events_of(call)));
}

CommandResult disconnect_remote_host_body(const CommandCall& call) {
  connect::disconnect_remote_host(*call.state, events_of(call), call.args.text(0));
  return boost::json::value(nullptr);
}

CommandResult cancel_pending_connect_auth_body(const CommandCall& call) {
  const auto attempt_id = call.args.opt_text(0);
  const auto host_id = call.args.opt_text(1);
  connect::cancel_pending_connect_auth(call.owners.controller(), attempt_id, host_id);
  return boost::json::value(nullptr);
}

CommandResult reset_host_trust_body(const CommandCall& call) {
  TRY_VOID(connect::reset_host_trust(call.owners.data_dir(), call.owners.session_leases(), call.owners.mcp_engine(),
                                     call.owners.controller().pinned_hosts, call.args.text(0)));
  return boost::json::value(nullptr);
}

constexpr SyncBodyEntry kHostSessionBodies[] = {
    {"list_connected_hosts", &list_connected_hosts_body},
    {"disconnect_remote_host", &disconnect_remote_host_body},
    {"cancel_pending_connect_auth", &cancel_pending_connect_auth_body},
    {"reset_host_trust", &reset_host_trust_body},
};

}  // namespace

std::span<const AsyncBodyEntry> connect_async_bodies() { return kConnectAsyncBodies; }
std::span<const AsyncBodyEntry> mesh_connect_async_bodies() { return kMeshConnectAsyncBodies; }
std::span<const SyncBodyEntry> host_session_bodies() { return kHostSessionBodies; }

}  // namespace tavo::app::commands
