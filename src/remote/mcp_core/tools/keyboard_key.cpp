// tavo_keyboard_key: a key or a chord of modifiers and a key ("ctrl+m", "Ctrl+Shift+P",
// "alt_f4", "enter"), checked before it is sent, pressed and released on hosts that take
// no key combination themselves.

#include <boost/asio/this_coro.hpp>

#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/input_steps.hpp"

namespace tavo::remote::mcp_core::tools {
namespace keyboard_key {
namespace {

namespace asio = boost::asio;

constexpr McpArg kArgs[] = {
    arg::host_id(),
    arg::target_id(),
    arg::text("key").required(),
    arg::texts("modifiers", "Optional extra modifier names (e.g. ['ctrl', 'shift'])"),
    arg::text("snapshot_token"),
    kObserveAfterArg,
    kReturnSnapshotArg,
    kObserveEdgeArg,
};

asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const McpArgs& args = call.args;
  TRY_CO(const std::string_view key, args.required_text("key"));
  TRY_CO(const auto modifiers, args.texts("modifiers"));
  auto baseline = baseline_snapshot(call, {"snapshot_token"});
  auto session = client_input_session(call.client());
  auto pacer = pacer_for(call, co_await asio::this_coro::executor);
  TRY_CO(auto pressed, co_await dispatch_parsed_key_chord(*session, *pacer, call.target().id, key, modifiers));
  boost::json::object result{{"ok", true},
                             {"key", key},
                             {"detail", std::move(pressed.detail)},
                             {"confirmation", idem_state_json_text(pressed.confirmation)}};
  co_return co_await observed(call, std::move(baseline), std::move(result), pressed.confirmation);
}

}  // namespace
}  // namespace keyboard_key

extern const McpTool keyboard_key_tool{
    .name = "tavo_keyboard_key",
    .description =
        "Sends a pre-validated key or arbitrary modifier chord (e.g., 'ctrl+m', 'Ctrl+Shift+P', 'cmd_v', "
        "'alt_f4', 'f11', 'enter') with automatic HidKey press+release fallback on older hosts.",
    .hints = {.destructive = true, .open_world = true},
    .classes = kChangesHost,
    .args = keyboard_key::kArgs,
    .resolves_host = true,
    .gate = McpGate::operate,
    .screen = {.headless = kHeadlessGuiInput},
    .scope = "gui_input",
    .body = keyboard_key::run,
};

}  // namespace tavo::remote::mcp_core::tools
