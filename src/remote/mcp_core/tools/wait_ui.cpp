// tavo_wait_ui: polls the target's semantic tree until a node matching the selector
// appears ("present") or is gone ("absent"), at most 30 s. The human's pause or resume
// ends a poll's sleep; the next look at the session says which.

#include <algorithm>
#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "base/utf8.hpp"
#include "remote/mcp_core/control_sessions.hpp"
#include "remote/mcp_core/pause_signal.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/ui_tree_reads.hpp"

namespace tavo::remote::mcp_core::tools {
namespace wait_ui {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kStates[] = {"present", "absent"};
constexpr McpArg kArgs[] = {
    arg::host_id(),
    arg::target_id(),
    arg::text("text"),
    arg::text("resource_id"),
    arg::text("content_desc"),
    arg::choice("state", kStates),
    arg::integer("timeout_ms", 200, 30'000),
    arg::integer("poll_interval_ms", 100, 2'000),
};

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const McpArgs& args = call.args;
  auto& sessions = call.sessions;
  const std::string& host = call.host();
  const auto selector = UiSelector::read(args);
  if (selector.empty()) {
    co_return std::unexpected(
        invalid_argument("tavo_wait_ui requires at least one selector: 'text', 'resource_id', or 'content_desc'"));
  }
  const auto state = args.text("state");
  const bool want_absent = state && ascii_iequals(*state, "absent");
  const auto timeout_ms = std::clamp<std::uint64_t>(args.whole("timeout_ms").value_or(5'000), 200, 30'000);
  const auto poll =
      std::chrono::milliseconds(std::clamp<std::uint64_t>(args.whole("poll_interval_ms").value_or(250), 100, 2'000));
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  McpPauseWatch watch(sessions.pause_signal(), host, co_await boost::asio::this_coro::executor);

  for (;;) {
    if (auto free = sessions.require_not_paused(host); !free) co_return std::unexpected(std::move(free.error()));
    auto tree = co_await read_tree(call.client(), call.target().id, kLookupDepth, kLookupNodes, false);
    if (!tree) co_return std::unexpected(std::move(tree.error()));
    const UiMonitor monitor = ui_monitor_size(tree->monitor_width, tree->monitor_height, call.target());
    const auto found = std::ranges::find_if(tree->nodes, [&](const UiNodeSummary& n) { return selector.matches(n); });
    const bool present = found != tree->nodes.end();
    if (present && !want_absent) {
      const SnapshotMeta meta = issue_ui_snapshot(call, monitor);
      co_return tool_ok(boost::json::object{{"state", "present"},
                                            {"snapshot_token", meta.token},
                                            {"epoch", meta.epoch},
                                            {"root_window", tree->root_window},
                                            {"elapsed_ms", whole_ms_since(call.started)},
                                            {"node", ui_found_node_json(*found, monitor)}});
    }
    if (!present && want_absent) {
      co_return tool_ok(boost::json::object{
          {"state", "absent"}, {"root_window", tree->root_window}, {"elapsed_ms", whole_ms_since(call.started)}});
    }
    if (Clock::now() >= deadline) {
      co_return std::unexpected(McpStructuredError::make(
          "TIMEOUT", "tavo_wait_ui timed out after " + std::to_string(timeout_ms) + "ms", true, false));
    }
    const auto wake = Clock::now() + poll;
    while (Clock::now() < wake) {
      if (co_await watch.wait_until(wake) && sessions.triad_for(host).paused) break;
    }
  }
}

}  // namespace
}  // namespace wait_ui

extern const McpTool wait_ui_tool{
    .name = "tavo_wait_ui",
    .description =
        "Polls the semantic accessibility UI tree until a node matching text, resource_id, or content_desc "
        "appears (state='present') or disappears (state='absent').",
    .hints = {.read_only = true},
    .classes = kReadsHost,
    .args = wait_ui::kArgs,
    .resolves_host = true,
    .gate = McpGate::not_paused,
    .screen = {.headless = "headless server has no GUI semantic tree",
               .no_tree = "target does not expose semantic accessibility tree (supports_a11y_tree=false)"},
    .scope = "screen_capture",
    .body = wait_ui::run,
};

}  // namespace tavo::remote::mcp_core::tools
