// tavo_list_devices: the devices this program knows, each with its session as the agent's
// control sees it and, while connected, the known folders its targets report now.

#include "base/utf8.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/backend_host.hpp"
#include "remote/mcp_core/control_sessions.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/session_fields.hpp"

namespace tavo::remote::mcp_core::tools {
namespace list_devices {
namespace {

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  co_await call.backend.refresh_known_devices();
  boost::json::array devices;
  for (auto& device : call.backend.list_known_devices()) {
    std::string host_id;
    if (const auto* id = device.if_contains("host_id"); id && id->is_string()) {
      host_id = std::string(trim_white_space(id->get_string()));
    }
    std::optional<proto::records::KnownUserPaths> live_paths;
    if (!host_id.empty()) {
      if (const auto c = call.backend.get_connected_client(host_id); c && c->is_connected()) {
        device["connected"] = true;
        live_paths = known_paths_of(c->cached_targets());
      }
    }
    call.sessions.enrich_device_session_fields(host_id, live_paths, device);
    devices.push_back(std::move(device));
  }
  co_return tool_ok(boost::json::object{{"devices", std::move(devices)}});
}

}  // namespace
}  // namespace list_devices

extern const McpTool list_devices_tool{
    .name = "tavo_list_devices",
    .description =
        "Lists known remote servers, desktops, phones, and VMs visible to TaVo Remote along with online "
        "status, control mode, lease remaining, known_paths, and capabilities.",
    .hints = {.read_only = true},
    .classes = kReadsProgram,
    .body = list_devices::run,
};

}  // namespace tavo::remote::mcp_core::tools
