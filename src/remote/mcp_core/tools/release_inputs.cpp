// tavo_release_inputs: lets go of every mouse button, modifier key and touch contact the
// agent may hold on the host. No permission is checked: a grant turned off while the agent
// held a button must not leave it down.

#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/input_primitives.hpp"
#include "remote/mcp_core/tool.hpp"

namespace tavo::remote::mcp_core::tools {
namespace release_inputs {
namespace {

constexpr McpArg kArgs[] = {arg::host_id(), arg::target_id()};

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  if (call.target().capabilities.node_kind == proto::records::RemoteNodeKind::LinuxServer) {
    co_return std::unexpected(McpStructuredError::make(
        "CAPABILITY_UNSUPPORTED", "headless server has no GUI input device to release", false, false));
  }
  const bool released = client_input_session(call.client())->release_held();
  co_return tool_ok(boost::json::object{{"released", released}, {"host_id", call.host()}},
                    IdemDeliveryState::Delivered);
}

}  // namespace
}  // namespace release_inputs

extern const McpTool release_inputs_tool{
    .name = "tavo_release_inputs",
    .description =
        "Immediately releases all held mouse buttons, modifier keys, and active touch slots on the remote "
        "host.",
    .hints = {.open_world = true},
    .classes = kChangesHost,
    .args = release_inputs::kArgs,
    .resolves_host = true,
    .gate = McpGate::operate,
    .body = release_inputs::run,
};

}  // namespace tavo::remote::mcp_core::tools
