// tavo_disconnect: lets a host go without connecting in order to do so: the named host,
// else the only connected one, else the last bound one is unbound, and the backend ends
// its client (only one an agent opened). Terminals on the host keep running.

#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/connected_clients.hpp"
#include "remote/mcp_core/control_sessions.hpp"
#include "remote/mcp_core/tool.hpp"

namespace tavo::remote::mcp_core::tools {
namespace disconnect {
namespace {

constexpr McpArg kArgs[] = {arg::host_id()};

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  auto& sessions = call.sessions;
  auto host = call.args.trimmed("host_id");
  if (!host) {
    auto only = only_connected_client(call.backend);
    if (!only) co_return std::unexpected(std::move(only.error()));
    host = *only ? std::optional((*only)->host_id()) : sessions.last_active_host();
    if (!host) {
      co_return std::unexpected(McpStructuredError::make(
          "HOST_NOT_CONNECTED", "no remote host is currently connected; call tavo_list_devices and tavo_connect", false,
          false));
    }
  }
  if (auto free = sessions.require_not_paused(*host); !free) co_return std::unexpected(std::move(free.error()));
  sessions.unmark_host_bound(*host);
  if (auto ended = call.backend.disconnect_device(*host); !ended) {
    co_return std::unexpected(McpStructuredError::from_backend_err(ended.error(), false));
  }
  co_return tool_ok(boost::json::object{{"host_id", *host}});
}

}  // namespace
}  // namespace disconnect

extern const McpTool disconnect_tool{
    .name = "tavo_disconnect",
    .description =
        "Disconnects an active remote control connection while leaving persistent PTY sessions running on "
        "the remote host.",
    .classes = {.audited = true},
    .args = disconnect::kArgs,
    .body = disconnect::run,
};

}  // namespace tavo::remote::mcp_core::tools
