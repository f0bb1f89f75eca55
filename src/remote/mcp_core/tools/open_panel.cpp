// tavo_open_panel: asks the local trusted interface to show a panel where the human enters
// credentials or grants permissions; the agent never sees what is entered there.

#include "remote/mcp_core/backend_host.hpp"
#include "remote/mcp_core/tool.hpp"

namespace tavo::remote::mcp_core::tools {
namespace open_panel {
namespace {

constexpr std::string_view kPanels[] = {"devices", "pin_auth", "permissions", "terminal"};
constexpr McpArg kArgs[] = {
    arg::choice("panel", kPanels).required(),
    arg::host_id(),
};

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const std::string panel(call.args.text("panel").value_or("devices"));
  auto opened = call.backend.open_trusted_ui_panel(panel, call.args.text("host_id"));
  if (!opened) co_return std::unexpected(McpStructuredError::make("UI_UNAVAILABLE", opened.error(), false, false));
  co_return tool_ok(boost::json::object{{"panel", panel}, {"detail", std::move(*opened)}});
}

}  // namespace
}  // namespace open_panel

extern const McpTool open_panel_tool{
    .name = "tavo_open_panel",
    .description =
        "Opens the local trusted TaVo Remote UI panel ('devices', 'pin_auth', 'permissions', or "
        "'terminal') so the human user can enter credentials or grant permissions safely.",
    .args = open_panel::kArgs,
    .body = open_panel::run,
};

}  // namespace tavo::remote::mcp_core::tools
