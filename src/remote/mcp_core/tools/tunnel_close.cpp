// tavo_tunnel_close: closes one port forward of the host by its id, or all of them. Which
// to close is checked before the mode: a call that names none is refused as such.

#include "remote/client/port_forward.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/tool.hpp"

namespace tavo::remote::mcp_core::tools {
namespace tunnel_close {
namespace {

constexpr McpArg kArgs[] = {arg::host_id(), arg::text("tunnel_id"), arg::flag("all")};

McpResult<void> names_what_to_close(const McpArgs& args) {
  if (args.flag("all") != true && !args.trimmed("tunnel_id")) {
    return std::unexpected(invalid_argument("tavo_tunnel_close requires either 'tunnel_id' or 'all': true"));
  }
  return {};
}

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  std::optional<std::string> which;
  if (call.args.flag("all") != true) which = call.args.trimmed("tunnel_id");
  const std::size_t closed =
      client::close_local_port_forward(*call.client(), which ? std::optional<std::string_view>(*which) : std::nullopt);
  co_return tool_ok(boost::json::object{{"closed_count", closed}});
}

}  // namespace
}  // namespace tunnel_close

extern const McpTool tunnel_close_tool{
    .name = "tavo_tunnel_close",
    .description =
        "Closes a specific local TCP port-forward tunnel by 'tunnel_id' or all tunnels on the host ('all': "
        "true).",
    .classes = kChangesHost,
    .args = tunnel_close::kArgs,
    .resolves_host = true,
    .check_first = tunnel_close::names_what_to_close,
    .gate = McpGate::background_or_operate,
    .body = tunnel_close::run,
};

}  // namespace tavo::remote::mcp_core::tools
