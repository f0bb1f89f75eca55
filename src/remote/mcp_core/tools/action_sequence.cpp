// tavo_action_sequence: up to eight GUI steps checked whole before the first is sent, then
// run in order under one hard deadline, each after a fresh look at the human's pause and
// the control mode (action_sequence.hpp).

#include <boost/asio/this_coro.hpp>

#include "base/utf8.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/action_sequence.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/input_steps.hpp"

namespace tavo::remote::mcp_core::tools {
namespace action_sequence {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kKinds[] = {"click", "double_click", "drag", "scroll", "type", "key", "wait"};
constexpr McpArg kStep[] = {
    arg::choice("kind", kKinds).required(),
    arg::number("x"),
    arg::number("y"),
    arg::number("to_x"),
    arg::number("to_y"),
    arg::choice("coord_space", kCoordSpaces),
    arg::number("dx"),
    arg::number("dy"),
    arg::number("delta_x"),
    arg::number("delta_y"),
    arg::text("text"),
    arg::text("key"),
    arg::texts("modifiers"),
    arg::integer("ms", 1, 3'000),
};
constexpr McpArg kArgs[] = {
    arg::host_id(),
    arg::target_id(),
    arg::text("snapshot_token"),
    arg::choice("coord_space", kCoordSpaces),
    arg::objects("steps", kStep, 1, kMaxSequenceSteps).required(),
    kObserveAfterArg,
    kReturnSnapshotArg,
    kObserveEdgeArg,
};

asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const McpArgs& args = call.args;
  const std::string space(args.text("coord_space").value_or("snapshot"));
  const auto* steps = args.member("steps");
  if (!steps || !steps->is_array())
    co_return std::unexpected(invalid_argument("steps must be an array of 1..=8 actions"));
  if (steps->get_array().empty() || steps->get_array().size() > kMaxSequenceSteps)
    co_return std::unexpected(invalid_argument("tavo_action_sequence requires between 1 and 8 steps"));
  std::optional<ValidatedSnapshot> snapshot;
  if (const auto token = args.text("snapshot_token"); token && !trim_white_space(*token).empty()) {
    TRY_CO(snapshot,
           co_await validate_or_elastic_renew_snapshot(call.sessions, call.snapshots, call.client(), call.target(),
                                                       std::string(*token), call.session().epoch));
  }
  std::optional<SnapshotMeta> meta;
  if (snapshot) meta = snapshot->meta;
  TRY_CO(const auto checked, validate_action_steps(args, steps->get_array(), space, meta));

  auto session = client_input_session(call.client());
  auto pacer =
      pacer_for(call, co_await asio::this_coro::executor, Clock::now() + std::chrono::milliseconds(kSequenceTimeoutMs));
  std::uint64_t completed = 0;
  TRY_CO_VOID(co_await run_action_sequence(*session, *pacer, call.target(), checked, kSequenceTimeoutMs, completed));
  boost::json::object result{{"ok", true}, {"completed_steps", completed}, {"screen_changed", "unknown"}};
  if (snapshot && snapshot->renewed) result["token_auto_renewed"] = true;
  co_return co_await observed(call, std::move(meta), std::move(result), IdemDeliveryState::Delivered);
}

}  // namespace
}  // namespace action_sequence

extern const McpTool action_sequence_tool{
    .name = "tavo_action_sequence",
    .description =
        "Executes a statically pre-validated micro-batch of 1..=8 GUI steps ('click', 'double_click', "
        "'drag', 'scroll', 'type', 'key', 'wait'). Stops immediately on error or human pause.",
    .hints = {.destructive = true, .open_world = true},
    .classes = kChangesHost,
    .args = action_sequence::kArgs,
    .resolves_host = true,
    .gate = McpGate::operate,
    .screen = {.headless = kHeadlessGuiInput},
    .scope = "gui_input",
    .body = action_sequence::run,
};

}  // namespace tavo::remote::mcp_core::tools
