// tavo_pointer_action: a click, double click, drag, move, press or release at a point of a
// snapshot (or of the monitor), aimed through the snapshot's token, by mouse or by touch as
// the target takes input, then the optional observation.

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/input_steps.hpp"

namespace tavo::remote::mcp_core::tools {
namespace pointer_action {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kActions[] = {"click", "double_click", "drag", "move", "down", "up"};
constexpr std::string_view kButtons[] = {"left", "right", "middle"};
constexpr McpArg kArgs[] = {
    arg::host_id(),
    arg::target_id(),
    arg::text("snapshot_token").required(),
    arg::number("x").required(),
    arg::number("y").required(),
    arg::number("to_x", "Destination X when action='drag'"),
    arg::number("to_y", "Destination Y when action='drag'"),
    arg::choice("coord_space", kCoordSpaces, "Coordinate space for x/y/to_x/to_y (default 'snapshot')"),
    arg::integer("duration_ms", 60, 3'000),
    arg::choice("action", kActions),
    arg::choice("button", kButtons),
    kObserveAfterArg,
    kReturnSnapshotArg,
    kObserveEdgeArg,
};

std::uint8_t button_mask(const McpArgs& args) {
  const std::string_view button = args.text("button").value_or("left");
  if (button == "right") return kButtonRight;
  if (button == "middle") return kButtonMiddle;
  return kButtonLeft;
}

asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const McpArgs& args = call.args;
  TRY_CO(const auto point, read_point(args));
  const std::string action(args.text("action").value_or("click"));
  if (std::ranges::find(kActions, action) == std::end(kActions))
    co_return std::unexpected(invalid_argument("unsupported pointer action '" + action + "'"));
  const std::uint8_t button = button_mask(args);
  TRY_CO(auto snapshot, co_await validate_token(call, point));
  TRY_CO(const auto at, project_coord_with_space(snapshot.meta, point.space, point.x, point.y));
  std::optional<ProjectedCoord> to;
  if (action == "drag") {
    TRY_CO(const double to_x, args.required_number("to_x"));
    TRY_CO(const double to_y, args.required_number("to_y"));
    TRY_CO(to, project_coord_with_space(snapshot.meta, point.space, to_x, to_y));
  }
  const std::uint64_t duration = std::clamp<std::uint64_t>(args.whole("duration_ms").value_or(220), 60, 3'000);

  auto session = client_input_session(call.client());
  auto pacer = pacer_for(call, co_await asio::this_coro::executor);
  const auto start = pacer->now();
  auto baseline =
      to ? co_await dispatch_drag_or_swipe_primitive(*session, *pacer, call.target(), remote_of(at), remote_of(*to),
                                                     button, duration)
         : co_await dispatch_pointer_or_touch_primitive(*session, *pacer, call.target(), action, remote_of(at), button);
  if (!baseline) co_return std::unexpected(std::move(baseline.error()));
  TRY_CO(const auto ack, co_await await_optional_input_ack(*session, *pacer, start, *baseline));

  boost::json::object result{{"ok", true},
                             {"confirmation", idem_state_json_text(ack.confirmation)},
                             {"screen_changed", "unknown"},
                             {"mapped_monitor_px", pixel_pair(at)}};
  if (snapshot.renewed) result["token_auto_renewed"] = true;
  if (to) result["mapped_to_monitor_px"] = pixel_pair(*to);
  TRY_CO(const std::uint64_t settle,
         co_await apply_optional_post_observation(call.sessions, call.snapshots, call.client(), call.target(), args,
                                                  snapshot.meta, result));
  result["timing_ms"] = call.timing_ms(ack.elapsed_ms, ack.elapsed_ms, settle);
  co_return McpToolSuccess{boost::json::value(std::move(result)), ack.confirmation};
}

}  // namespace
}  // namespace pointer_action

extern const McpTool pointer_action_tool{
    .name = "tavo_pointer_action",
    .description =
        "Performs a coordinate-verified mouse or touch action ('click', 'double_click', 'drag', 'move', "
        "'down', 'up') bound to snapshot_token in 'snapshot' (default) or 'monitor' coord_space.",
    .hints = {.destructive = true, .open_world = true},
    .classes = kChangesHost,
    .args = pointer_action::kArgs,
    .resolves_host = true,
    .gate = McpGate::operate,
    .screen = {.headless = kHeadlessGuiInput},
    .scope = "gui_input",
    .body = pointer_action::run,
};

}  // namespace tavo::remote::mcp_core::tools
