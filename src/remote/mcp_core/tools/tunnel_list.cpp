// tavo_tunnel_list: the port forwards of every connected host (or of the named one) with
// their byte counters, in any control mode. Not behind the executor's end-to-end check:
// it makes its own, on each host it lists.

#include "remote/client/port_forward.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/backend_host.hpp"
#include "remote/mcp_core/control_sessions.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/forwards.hpp"

namespace tavo::remote::mcp_core::tools {
namespace tunnel_list {
namespace {

constexpr McpArg kArgs[] = {arg::host_id()};

McpStructuredError e2ee_error() {
  return McpStructuredError::make("E2EE_REQUIRED",
                                  "tool 'tavo_tunnel_list' requires an end-to-end encrypted TRP session", false, false);
}

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  boost::json::array tunnels;
  std::vector<McpClient> clients;
  const bool named = call.args.trimmed("host_id").has_value();
  if (!named) {
    for (auto& c : call.backend.list_connected_clients())
      if (c && c->is_connected()) clients.push_back(std::move(c));
  }
  if (clients.empty()) {
    auto resolved = co_await call.resolve();
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    if (!resolved->client->is_e2ee()) co_return std::unexpected(e2ee_error());
    if (named) {
      if (auto free = call.sessions.require_not_paused(resolved->client->host_id()); !free) {
        co_return std::unexpected(std::move(free.error()));
      }
    }
    clients.push_back(resolved->client);
  }
  for (const auto& c : clients) {
    if (!c->is_e2ee()) co_return std::unexpected(e2ee_error());
    for (const auto& info : client::list_local_port_forwards(*c))
      tunnels.push_back(forward_value(info, c->host_platform()));
  }
  co_return tool_ok(boost::json::object{{"tunnels", std::move(tunnels)}});
}

}  // namespace
}  // namespace tunnel_list

extern const McpTool tunnel_list_tool{
    .name = "tavo_tunnel_list",
    .description =
        "Lists active E2EE local TCP port-forward tunnels and byte counters (allowed in 'view', "
        "'background', and 'operate').",
    .hints = {.read_only = true},
    .classes = kReadsProgram,
    .args = tunnel_list::kArgs,
    .body = tunnel_list::run,
};

}  // namespace tavo::remote::mcp_core::tools
