// tavo_scroll: the wheel at a point of a snapshot, in pixels (120 a notch) or ticks. A
// negative dy scrolls down (the content moves up), a negative dx scrolls right.

#include <cmath>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include "base/utf8.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/input_steps.hpp"

namespace tavo::remote::mcp_core::tools {
namespace scroll {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kUnits[] = {"pixels", "ticks"};
constexpr McpArg kArgs[] = {
    arg::host_id(),
    arg::target_id(),
    arg::text("snapshot_token").required(),
    arg::number("x").required(),
    arg::number("y").required(),
    arg::choice("coord_space", kCoordSpaces),
    arg::number("dx", "Horizontal scroll (< 0 scrolls right, > 0 scrolls left)"),
    arg::number(
        "dy", "Vertical scroll (< 0 scrolls down / content moves up, > 0 scrolls up; default -120 pixels or -1 tick)"),
    arg::number("delta_x", "Alias for dx"),
    arg::number("delta_y", "Alias for dy"),
    arg::choice("unit", kUnits),
    kObserveAfterArg,
    kReturnSnapshotArg,
    kObserveEdgeArg,
};

asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const McpArgs& args = call.args;
  TRY_CO(const auto point, read_point(args));
  const std::string unit(trim_white_space(args.text("unit").value_or("pixels")));
  double factor = 1;
  double default_dy = -120;
  if (unit == "ticks") {
    factor = 120;
    default_dy = -1;
  } else if (!unit.empty() && unit != "pixels") {
    co_return std::unexpected(invalid_argument("unit must be 'pixels' or 'ticks', got '" + unit + "'"));
  }
  const auto dx = static_cast<float>(factor * args.number(args.preferred("dx", "delta_x")).value_or(0));
  const auto dy = static_cast<float>(factor * args.number(args.preferred("dy", "delta_y")).value_or(default_dy));
  if (!std::isfinite(dx) || !std::isfinite(dy))
    co_return std::unexpected(invalid_argument("dx and dy must be finite after unit scaling"));
  TRY_CO(auto snapshot, co_await validate_token(call, point));
  TRY_CO(const auto at, project_coord_with_space(snapshot.meta, point.space, point.x, point.y));

  auto session = client_input_session(call.client());
  const RemotePoint p = remote_of(at);
  if (auto moved = session->send({proto::wire::TrpInputPacket::Pointer{p.x, p.y, 0, false}}); !moved)
    co_return std::unexpected(McpStructuredError::from_backend_err(moved.error(), false));
  auto pacer = pacer_for(call, co_await asio::this_coro::executor);
  const std::uint64_t baseline = session->latest_ack().first;
  const auto start = pacer->now();
  if (auto wheel = session->send({proto::wire::TrpInputPacket::Wheel{dx, dy, false}}); !wheel)
    co_return std::unexpected(McpStructuredError::from_backend_err(wheel.error(), true));
  TRY_CO(const auto ack, co_await await_optional_input_ack(*session, *pacer, start, baseline));
  boost::json::object result{
      {"ok", true},
      {"confirmation", idem_state_json_text(ack.confirmation)},
      {"screen_changed", "unknown"},
      {"mapped_monitor_px", pixel_pair(at)},
      {"effective_delta_px", boost::json::array{static_cast<double>(dx), static_cast<double>(dy)}}};
  if (snapshot.renewed) result["token_auto_renewed"] = true;
  co_return co_await observed(call, snapshot.meta, std::move(result), ack.confirmation);
}

}  // namespace
}  // namespace scroll

extern const McpTool scroll_tool{
    .name = "tavo_scroll",
    .description =
        "Scrolls the mouse wheel at (x, y). Sign convention: dy < 0 scrolls DOWN (content moves up), dy > 0 "
        "scrolls UP; dx < 0 scrolls RIGHT, dx > 0 scrolls LEFT. Supports unit='pixels' (default, 120px "
        "\u2248 1 notch) or unit='ticks'.",
    .hints = {.destructive = true, .open_world = true},
    .classes = kChangesHost,
    .args = scroll::kArgs,
    .resolves_host = true,
    .gate = McpGate::operate,
    .screen = {.headless = kHeadlessGuiInput},
    .scope = "gui_input",
    .body = scroll::run,
};

}  // namespace tavo::remote::mcp_core::tools
