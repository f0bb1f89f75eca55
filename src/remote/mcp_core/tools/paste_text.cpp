// tavo_paste_text: text (multi-line, code, CJK) pasted through the host's clipboard and a
// paste shortcut, with line endings normalised, a configurable wait for the clipboard to
// reach nested sessions, the clipboard optionally restored and Enter optionally pressed.

#include <algorithm>

#include "base/utf8.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/input_steps.hpp"

namespace tavo::remote::mcp_core::tools {
namespace paste_text {
namespace {

constexpr std::string_view kLineEndings[] = {"preserve", "lf", "crlf"};
constexpr std::string_view kShortcuts[] = {"auto", "ctrl_v", "cmd_v", "shift_insert", "ctrl_shift_v"};
constexpr McpArg kArgs[] = {
    arg::host_id(),
    arg::target_id(),
    arg::text("text").required(),
    arg::choice("line_ending", kLineEndings),
    arg::choice("shortcut", kShortcuts),
    arg::integer("sync_delay_ms", 0, 2'000),
    arg::flag("restore_clipboard"),
    arg::flag("press_enter"),
    arg::text("snapshot_token"),
    arg::text("baseline_snapshot_token"),
    kObserveAfterArg,
    kReturnSnapshotArg,
    kObserveEdgeArg,
};

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const McpArgs& args = call.args;
  TRY_CO(const std::string_view text, args.required_text("text"));
  McpPasteRequest request{
      .text = std::string(text),
      .line_ending = std::string(trim_white_space(args.text("line_ending").value_or("preserve"))),
      .shortcut = std::string(trim_white_space(args.text("shortcut").value_or("auto"))),
      .sync_delay_ms = std::min<std::uint64_t>(args.whole("sync_delay_ms").value_or(80), 2'000),
      .restore_clipboard = args.flag("restore_clipboard") == true,
      .press_enter = args.flag("press_enter") == true,
  };
  auto baseline = baseline_snapshot(call, {"baseline_snapshot_token", "snapshot_token"});
  co_return co_await paste_and_observe(call, std::move(baseline), request, [](boost::json::object&) {});
}

}  // namespace
}  // namespace paste_text

extern const McpTool paste_text_tool{
    .name = "tavo_paste_text",
    .description =
        "Pastes multi-line, code, or CJK text reliably via remote system clipboard + paste shortcut with "
        "configurable sync_delay_ms (solves nested RDP rdpclip.exe races), line_ending normalization, "
        "optional clipboard restoration, and optional Enter submit.",
    .hints = {.destructive = true, .open_world = true},
    .classes = kChangesHost,
    .args = paste_text::kArgs,
    .resolves_host = true,
    .gate = McpGate::operate,
    .screen = {.headless = kHeadlessGuiInput},
    .scope = "gui_input",
    .body = paste_text::run,
};

}  // namespace tavo::remote::mcp_core::tools
