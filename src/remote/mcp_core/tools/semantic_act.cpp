// tavo_semantic_act: finds a node of the target's live semantic tree by its text, resource
// id or content description and taps, long-presses or types at its centre, optionally only
// while a snapshot token still holds.

#include <algorithm>
#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include "base/utf8.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/input_primitives.hpp"
#include "remote/mcp_core/screen_capture.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/ui_tree_reads.hpp"

namespace tavo::remote::mcp_core::tools {
namespace semantic_act {
namespace {

constexpr std::size_t kMaxTextBytes = 16'384;

constexpr std::string_view kActions[] = {"tap", "click", "long_press", "type"};
constexpr McpArg kArgs[] = {
    arg::host_id(),
    arg::target_id(),
    arg::choice("action", kActions),
    arg::text("text"),
    arg::text("resource_id"),
    arg::text("content_desc"),
    arg::text("input_text"),
    arg::integer("duration_ms", 250, 3'000),
    arg::text("snapshot_token"),
};

// The press and the release at a remote point: one touch contact, or the left button.
std::pair<proto::wire::TrpInputPacket, proto::wire::TrpInputPacket> press_at(bool touch, std::int32_t x,
                                                                             std::int32_t y) {
  using Packet = proto::wire::TrpInputPacket;
  if (touch) {
    const auto ux = static_cast<std::uint32_t>(x);
    const auto uy = static_cast<std::uint32_t>(y);
    return {Packet{Packet::Multitouch{{proto::wire::TouchSlotCommand{0, 1, ux, uy, 512}}, true}},
            Packet{Packet::Multitouch{{proto::wire::TouchSlotCommand{0, -1, ux, uy, 0}}, true}}};
  }
  return {Packet{Packet::Pointer{x, y, 1, false}}, Packet{Packet::Pointer{x, y, 0, false}}};
}

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const McpArgs& args = call.args;
  const auto& target = call.target();
  if (auto token = args.trimmed("snapshot_token")) {
    auto valid = co_await validate_or_elastic_renew_snapshot(call.sessions, call.snapshots, call.client(), target,
                                                             std::move(*token), call.session().epoch);
    if (!valid) co_return std::unexpected(std::move(valid.error()));
  }
  std::string action = "tap";
  if (const auto given = args.text("action")) action = ascii_lower(trim_white_space(*given));
  const auto selector = UiSelector::read(args);
  if (selector.empty()) {
    co_return std::unexpected(
        invalid_argument("tavo_semantic_act requires at least one selector: 'text', 'resource_id', or 'content_desc'"));
  }
  auto tree = co_await read_tree(call.client(), target.id, kLookupDepth, kLookupNodes, false);
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  const auto found = std::ranges::find_if(tree->nodes, [&](const UiNodeSummary& n) { return selector.matches(n); });
  if (found == tree->nodes.end()) {
    co_return std::unexpected(
        McpStructuredError::make("UI_NODE_NOT_FOUND", "no UI node matched the provided selector", true, false));
  }
  const UiMonitor monitor = ui_monitor_size(tree->monitor_width, tree->monitor_height, target);
  const auto center = ui_node_center(found->bounds, monitor);
  const bool touch = is_touch_target(target);

  std::chrono::milliseconds hold(touch ? 35 : 25);
  std::optional<std::string> text;
  if (action == "long_press") {
    hold = std::chrono::milliseconds(std::clamp<std::uint64_t>(args.whole("duration_ms").value_or(650), 250, 3'000));
  } else if (action == "type") {
    const auto given = args.required_text("input_text");
    if (!given) co_return std::unexpected(given.error());
    if (given->size() > kMaxTextBytes) {
      co_return std::unexpected(
          McpStructuredError::make("MESSAGE_TOO_LARGE", "input_text exceeds maximum allowed length", false, false));
    }
    text = std::string(*given);
    if (touch) hold = std::chrono::milliseconds(30);
  } else if (action != "tap" && action != "click") {
    co_return std::unexpected(
        invalid_argument("unsupported semantic action '" + action + "'; expected tap|click|long_press|type"));
  }

  const auto session = client_input_session(call.client());
  const auto pacer = session_input_pacer(call.sessions, call.host(), co_await boost::asio::this_coro::executor);
  const auto [press, release] =
      press_at(touch, ui_remote_axis(center[0], monitor.width), ui_remote_axis(center[1], monitor.height));
  const auto sent_error = [&](const std::string& error) {
    // Whatever went down comes up again, best effort, before the failure is told.
    session->release_held();
    return std::unexpected(McpStructuredError::from_backend_err(error, true));
  };
  if (auto may = pacer->may_press(); !may) co_return std::unexpected(std::move(may.error()));
  if (auto sent = session->send(press); !sent) co_return sent_error(sent.error());
  // The release goes out even when the human pauses during the hold.
  co_await pacer->sleep_until(pacer->now() + hold);
  if (auto sent = session->send(release); !sent) co_return sent_error(sent.error());
  if (text) {
    co_await pacer->sleep_until(pacer->now() + std::chrono::milliseconds(40));
    if (auto may = pacer->may_press(); !may) {
      auto refused = std::move(may.error());
      refused.dirty = true;
      co_return std::unexpected(std::move(refused));
    }
    if (auto sent = session->send_text(*text); !sent) co_return sent_error(sent.error());
  }
  co_return tool_ok(boost::json::object{{"action", action},
                                        {"node_id", found->id},
                                        {"node_title", found->title},
                                        {"center", boost::json::array{center[0], center[1]}}},
                    IdemDeliveryState::Delivered);
}

}  // namespace
}  // namespace semantic_act

extern const McpTool semantic_act_tool{
    .name = "tavo_semantic_act",
    .description =
        "Resolves a UI node by text, resource_id, or content_desc in the live accessibility tree and "
        "dispatches tap, long_press, or type at its center with optional snapshot_token epoch guard.",
    .hints = {.destructive = true, .open_world = true},
    .classes = kChangesHost,
    .args = semantic_act::kArgs,
    .resolves_host = true,
    .gate = McpGate::operate,
    .screen = {.headless = "headless server has no GUI semantic tree",
               .no_tree = "target does not expose semantic accessibility tree (supports_a11y_tree=false)"},
    .scope = "gui_input",
    .body = semantic_act::run,
};

}  // namespace tavo::remote::mcp_core::tools
