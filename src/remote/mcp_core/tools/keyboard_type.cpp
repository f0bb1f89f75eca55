// tavo_keyboard_type: text typed into the focused window by direct Unicode commit (at most
// 16 KiB), or pasted through the host's clipboard with the shortcut a method names.

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "base/utf8.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/input_steps.hpp"

namespace tavo::remote::mcp_core::tools {
namespace keyboard_type {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kMaxTypedTextBytes = 16'384;

constexpr std::string_view kMethods[] = {"unicode", "clipboard_ctrl_v", "clipboard_shift_insert",
                                         "clipboard_ctrl_shift_v"};
constexpr McpArg kArgs[] = {
    arg::host_id(),
    arg::target_id(),
    arg::text("text").required(),
    arg::choice("method", kMethods),
    arg::text("snapshot_token"),
    arg::text("baseline_snapshot_token"),
    kObserveAfterArg,
    kReturnSnapshotArg,
    kObserveEdgeArg,
};

struct ClipboardMethod {
  std::string_view method;
  std::string_view shortcut;
};
constexpr ClipboardMethod kClipboardMethods[] = {{"clipboard_ctrl_v", "ctrl_v"},
                                                 {"clipboard_shift_insert", "shift_insert"},
                                                 {"clipboard_ctrl_shift_v", "ctrl_shift_v"}};

asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const McpArgs& args = call.args;
  TRY_CO(const std::string_view text, args.required_text("text"));
  const std::string method(trim_white_space(args.text("method").value_or("unicode")));
  auto baseline = baseline_snapshot(call, {"snapshot_token", "baseline_snapshot_token"});
  const std::size_t chars = count_chars(text);
  if (method.empty() || method == "unicode") {
    if (text.size() > kMaxTypedTextBytes) {
      co_return std::unexpected(
          McpStructuredError::make("MESSAGE_TOO_LARGE", "text input exceeds 16 KiB cap", false, false));
    }
    auto session = client_input_session(call.client());
    auto pacer = pacer_for(call, co_await asio::this_coro::executor);
    const std::uint64_t previous = session->latest_ack().first;
    const auto start = pacer->now();
    if (auto typed = session->send_text(text); !typed)
      co_return std::unexpected(McpStructuredError::from_backend_err(typed.error(), true));
    TRY_CO(const auto ack, co_await await_optional_input_ack(*session, *pacer, start, previous));
    boost::json::object result{{"ok", true},
                               {"method", "unicode"},
                               {"chars_typed", chars},
                               {"confirmation", idem_state_json_text(ack.confirmation)}};
    co_return co_await observed(call, std::move(baseline), std::move(result), ack.confirmation);
  }
  const auto found = std::ranges::find(kClipboardMethods, method, &ClipboardMethod::method);
  if (found == std::end(kClipboardMethods)) {
    co_return std::unexpected(invalid_argument(
        "method must be 'unicode', 'clipboard_ctrl_v', 'clipboard_shift_insert', or 'clipboard_ctrl_shift_v', got '" +
        method + "'"));
  }
  const McpPasteRequest request{.text = std::string(text), .shortcut = std::string(found->shortcut)};
  co_return co_await paste_and_observe(call, std::move(baseline), request, [&](boost::json::object& result) {
    result["method"] = method;
    result["chars_typed"] = chars;
  });
}

}  // namespace
}  // namespace keyboard_type

extern const McpTool keyboard_type_tool{
    .name = "tavo_keyboard_type",
    .description =
        "Types Unicode text into the focused GUI window via direct Unicode commit (default) or clipboard "
        "paste fallback.",
    .hints = {.destructive = true, .open_world = true},
    .classes = kChangesHost,
    .args = keyboard_type::kArgs,
    .resolves_host = true,
    .gate = McpGate::operate,
    .screen = {.headless = kHeadlessGuiInput},
    .scope = "gui_input",
    .body = keyboard_type::run,
};

}  // namespace tavo::remote::mcp_core::tools
