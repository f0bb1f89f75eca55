// tavo_system_act: a system or power action on the target. The scope it needs follows the
// action and the target, so the body checks it once the action is read: power actions of a
// headless server need the terminal grant, every other action the GUI-input grant.

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "base/utf8.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/client/typed_requests.hpp"
#include "remote/mcp_core/input_primitives.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/ui_tree.hpp"

namespace tavo::remote::mcp_core::tools {
namespace system_act {
namespace {

constexpr std::string_view kActions[] = {"home",         "back",  "recents",  "lock_screen",
                                         "ctrl_alt_del", "sleep", "hibernate"};
constexpr McpArg kArgs[] = {arg::host_id(), arg::target_id(), arg::choice("action", kActions).required()};

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const McpClient& client = call.client();
  const auto& target = call.target();
  const std::string& host = call.host();
  const auto given = call.args.required_text("action");
  if (!given) co_return std::unexpected(given.error());
  const std::string action = ascii_lower(trim_white_space(*given));
  if (std::ranges::find(kActions, action) == std::end(kActions)) {
    co_return std::unexpected(
        invalid_argument("unsupported system action '" + action +
                         "'; expected home|back|recents|lock_screen|ctrl_alt_del|sleep|hibernate"));
  }
  const bool power = action == "sleep" || action == "hibernate";
  const bool server = target.capabilities.node_kind == proto::records::RemoteNodeKind::LinuxServer;
  if (server && !power) {
    co_return std::unexpected(
        McpStructuredError::make("CAPABILITY_UNSUPPORTED",
                                 "headless server supports only 'sleep' and 'hibernate' system actions", false, false));
  }
  if (auto granted = check_target_mcp_scope(target, server ? "terminal_exec" : "gui_input"); !granted) {
    co_return std::unexpected(std::move(granted.error()));
  }

  const auto delivered = [&] {
    return tool_ok(boost::json::object{{"action", action}, {"host_id", host}}, IdemDeliveryState::Delivered);
  };
  const bool navigation = action == "home" || action == "back" || action == "recents";
  if (navigation && is_touch_target(target)) {
    using proto::wire::NavActionCode;
    const NavActionCode code = action == "home"   ? NavActionCode::Home
                               : action == "back" ? NavActionCode::Back
                                                  : NavActionCode::Recents;
    const auto sent =
        client_input_session(client)->send(proto::wire::TrpInputPacket{proto::wire::TrpInputPacket::Nav{code}});
    if (!sent) co_return std::unexpected(McpStructuredError::from_backend_err(sent.error(), true));
    co_return delivered();
  }
  if (action == "back") {
    const auto session = client_input_session(client);
    const auto pacer = session_input_pacer(call.sessions, host, co_await boost::asio::this_coro::executor);
    auto pressed = co_await dispatch_parsed_key_chord(*session, *pacer, target.id, "escape", {});
    if (!pressed) co_return std::unexpected(std::move(pressed.error()));
    co_return delivered();
  }
  const std::string combo = action == "home" ? "show_desktop" : action == "recents" ? "mission_control" : action;
  auto done = co_await client::send_key_combo(*client, target.id, combo, true);
  if (!done) co_return std::unexpected(McpStructuredError::from_backend_err(done.error(), true));
  co_return delivered();
}

}  // namespace
}  // namespace system_act

extern const McpTool system_act_tool{
    .name = "tavo_system_act",
    .description =
        "Dispatches a capability-checked OS system or power action ('home', 'back', 'recents', "
        "'lock_screen', 'ctrl_alt_del', 'sleep', 'hibernate') on the remote target.",
    .hints = {.destructive = true, .open_world = true},
    .classes = kChangesHost,
    .args = system_act::kArgs,
    .resolves_host = true,
    .gate = McpGate::operate,
    .body = system_act::run,
};

}  // namespace tavo::remote::mcp_core::tools
