// The tools of one family: pointer, scroll, keyboard, paste, input release and action
// sequences. Each resolves its host, requires operate mode and (but for the release of
// held input) a graphical target with the "gui_input" permission, checks every argument,
// token and coordinate before the first packet, acts through the input primitives and
// may observe the screen afterwards.

#include <algorithm>
#include <cmath>
#include <functional>

#include <boost/asio/this_coro.hpp>

#include "base/utf8.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/action_sequence.hpp"
#include "remote/mcp_core/args.hpp"
#include "remote/mcp_core/input_primitives.hpp"
#include "remote/mcp_core/json_text.hpp"
#include "remote/mcp_core/projection.hpp"
#include "remote/mcp_core/screen_capture.hpp"
#include "remote/mcp_core/tool_bodies.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace asio = boost::asio;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxTypedTextBytes = 16'384;

// A call that may act on the host's GUI: resolved, in operate mode (lease slid).
struct InputCall {
  McpResolvedTarget resolved;
  McpSessionTriad session;

  const std::string& host_id() const { return resolved.client->host_id(); }
  const proto::records::RemoteTargetSummary& target() const { return resolved.target; }
};

asio::awaitable<McpResult<InputCall>> begin_input_call(McpToolCall& call, bool gui_check) {
  auto resolved = co_await call.resolve();
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  auto session = call.engine.sessions().require_operate_mode(resolved->client->host_id());
  if (!session) co_return std::unexpected(std::move(session.error()));
  if (gui_check) {
    if (auto gui = check_gui_input_capable(resolved->target); !gui) co_return std::unexpected(std::move(gui.error()));
  }
  co_return InputCall{std::move(*resolved), *session};
}

std::unique_ptr<McpInputPacer> pacer_for(McpToolCall& call, const InputCall& input, asio::any_io_executor ex,
                                         std::optional<Clock::time_point> deadline = std::nullopt) {
  return session_input_pacer(call.engine.sessions(), input.host_id(), std::move(ex), deadline);
}

std::string string_arg(const value& args, std::string_view key, std::string_view fallback) {
  return std::string(string_or(args, key, fallback));
}

bool true_arg(const value& args, std::string_view key) {
  const auto* v = object_member(args, key);
  return v && v->is_bool() && v->get_bool();
}

// The snapshot an observation compares with: the first key present names it; a value that
// is no string, or a token the store does not know, gives none.
std::optional<SnapshotMeta> baseline_snapshot(McpToolCall& call, const InputCall& input,
                                              std::initializer_list<std::string_view> keys) {
  for (const auto key : keys) {
    const auto* v = object_member(call.arguments, key);
    if (!v) continue;
    if (!v->is_string()) return std::nullopt;
    return call.engine.snapshots().store.get_by_token(v->get_string(), input.host_id(), input.target().id,
                                                      input.session.epoch);
  }
  return std::nullopt;
}

asio::awaitable<McpToolOutcome> observed(McpToolCall& call, const InputCall& input, std::optional<SnapshotMeta> baseline,
                                         object result, IdemDeliveryState delivery) {
  auto settled =
      co_await apply_optional_post_observation(call.engine.sessions(), call.engine.snapshots(), input.resolved.client,
                                               input.target(), call.arguments, std::move(baseline), result);
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  co_return McpToolSuccess{value(std::move(result)), delivery};
}

value pixel_pair(const ProjectedCoord& p) { return array{p.monitor_x, p.monitor_y}; }
RemotePoint remote_of(const ProjectedCoord& p) {
  return {static_cast<std::int32_t>(p.remote_x), static_cast<std::int32_t>(p.remote_y)};
}

// The token and the point of a coordinate-bound tool, in the order they are read.
struct PointArgs {
  std::string token;
  double x = 0;
  double y = 0;
  std::string space;
};

McpResult<PointArgs> read_point(const value& args) {
  TRY(const std::string_view token, required_str(args, "snapshot_token"));
  TRY(const double x, required_f64(args, "x"));
  TRY(const double y, required_f64(args, "y"));
  return PointArgs{std::string(token), x, y, string_arg(args, "coord_space", "snapshot")};
}

asio::awaitable<McpResult<ValidatedSnapshot>> validate_token(McpToolCall& call, const InputCall& input,
                                                            const PointArgs& point) {
  return validate_or_elastic_renew_snapshot(call.engine.sessions(), call.engine.snapshots(), input.resolved.client,
                                            input.target(), point.token, input.session.epoch);
}

// ---- tavo_pointer_action -----------------------------------------------------------------

constexpr std::string_view kPointerActions[] = {"click", "double_click", "drag", "move", "down", "up"};

std::uint8_t button_mask(const value& args) {
  const std::string button = string_arg(args, "button", "left");
  if (button == "right") return kButtonRight;
  if (button == "middle") return kButtonMiddle;
  return kButtonLeft;
}

asio::awaitable<McpToolOutcome> pointer_action(McpToolCall& call) {
  const value& args = call.arguments;
  TRY_CO(auto input, co_await begin_input_call(call, true));
  TRY_CO(const auto point, read_point(args));
  const std::string action = string_arg(args, "action", "click");
  if (std::ranges::find(kPointerActions, action) == std::end(kPointerActions))
    co_return std::unexpected(invalid_argument("unsupported pointer action '" + action + "'"));
  const std::uint8_t button = button_mask(args);
  TRY_CO(auto snapshot, co_await validate_token(call, input, point));
  TRY_CO(const auto at, project_coord_with_space(snapshot.meta, point.space, point.x, point.y));
  std::optional<ProjectedCoord> to;
  if (action == "drag") {
    TRY_CO(const double to_x, required_f64(args, "to_x"));
    TRY_CO(const double to_y, required_f64(args, "to_y"));
    TRY_CO(to, project_coord_with_space(snapshot.meta, point.space, to_x, to_y));
  }
  const std::uint64_t duration = std::clamp<std::uint64_t>(optional_u64(args, "duration_ms").value_or(220), 60, 3'000);

  auto session = client_input_session(input.resolved.client);
  auto pacer = pacer_for(call, input, co_await asio::this_coro::executor);
  const auto start = pacer->now();
  auto baseline = to ? co_await dispatch_drag_or_swipe_primitive(*session, *pacer, input.target(), remote_of(at),
                                                                 remote_of(*to), button, duration)
                     : co_await dispatch_pointer_or_touch_primitive(*session, *pacer, input.target(), action,
                                                                    remote_of(at), button);
  if (!baseline) co_return std::unexpected(std::move(baseline.error()));
  TRY_CO(const auto ack, co_await await_optional_input_ack(*session, *pacer, start, *baseline));

  object result{{"ok", true},
                {"confirmation", idem_state_json_text(ack.confirmation)},
                {"screen_changed", "unknown"},
                {"mapped_monitor_px", pixel_pair(at)}};
  if (snapshot.renewed) result["token_auto_renewed"] = true;
  if (to) result["mapped_to_monitor_px"] = pixel_pair(*to);
  TRY_CO(const std::uint64_t settle,
         co_await apply_optional_post_observation(call.engine.sessions(), call.engine.snapshots(),
                                                  input.resolved.client, input.target(), args, snapshot.meta, result));
  result["timing_ms"] = object{{"validate", call.validate_ms},
                               {"ipc", ack.elapsed_ms},
                               {"inject", ack.elapsed_ms},
                               {"settle", settle},
                               {"total", whole_ms_since(call.started)}};
  co_return McpToolSuccess{value(std::move(result)), ack.confirmation};
}

// ---- tavo_scroll -----------------------------------------------------------------------------

asio::awaitable<McpToolOutcome> scroll(McpToolCall& call) {
  const value& args = call.arguments;
  TRY_CO(auto input, co_await begin_input_call(call, true));
  TRY_CO(const auto point, read_point(args));
  const std::string unit(trim_white_space(string_arg(args, "unit", "pixels")));
  double factor = 1;
  double default_dy = -120;
  if (unit == "ticks") {
    factor = 120;
    default_dy = -1;
  } else if (!unit.empty() && unit != "pixels") {
    co_return std::unexpected(invalid_argument("unit must be 'pixels' or 'ticks', got '" + unit + "'"));
  }
  const auto dx = static_cast<float>(factor * number_or_alias(args, "dx", "delta_x", 0));
  const auto dy = static_cast<float>(factor * number_or_alias(args, "dy", "delta_y", default_dy));
  if (!std::isfinite(dx) || !std::isfinite(dy))
    co_return std::unexpected(invalid_argument("dx and dy must be finite after unit scaling"));
  TRY_CO(auto snapshot, co_await validate_token(call, input, point));
  TRY_CO(const auto at, project_coord_with_space(snapshot.meta, point.space, point.x, point.y));

  auto session = client_input_session(input.resolved.client);
  const RemotePoint p = remote_of(at);
  if (auto moved = session->send({proto::wire::TrpInputPacket::Pointer{p.x, p.y, 0, false}}); !moved)
    co_return std::unexpected(McpStructuredError::from_backend_err(moved.error(), false));
  auto pacer = pacer_for(call, input, co_await asio::this_coro::executor);
  const std::uint64_t baseline = session->latest_ack().first;
  const auto start = pacer->now();
  if (auto wheel = session->send({proto::wire::TrpInputPacket::Wheel{dx, dy, false}}); !wheel)
    co_return std::unexpected(McpStructuredError::from_backend_err(wheel.error(), true));
  TRY_CO(const auto ack, co_await await_optional_input_ack(*session, *pacer, start, baseline));
  object result{{"ok", true},
                {"confirmation", idem_state_json_text(ack.confirmation)},
                {"screen_changed", "unknown"},
                {"mapped_monitor_px", pixel_pair(at)},
                {"effective_delta_px", array{static_cast<double>(dx), static_cast<double>(dy)}}};
  if (snapshot.renewed) result["token_auto_renewed"] = true;
  co_return co_await observed(call, input, snapshot.meta, std::move(result), ack.confirmation);
}

// ---- Keyboard and paste ----------------------------------------------------------------------

struct ClipboardMethod {
  std::string_view method;
  std::string_view shortcut;
};
constexpr ClipboardMethod kClipboardMethods[] = {{"clipboard_ctrl_v", "ctrl_v"},
                                                 {"clipboard_shift_insert", "shift_insert"},
                                                 {"clipboard_ctrl_shift_v", "ctrl_shift_v"}};

asio::awaitable<McpToolOutcome> paste_and_observe(McpToolCall& call, const InputCall& input,
                                                  std::optional<SnapshotMeta> baseline, const McpPasteRequest& request,
                                                  const std::function<void(object&)>& adjust) {
  auto session = client_input_session(input.resolved.client);
  auto pacer = pacer_for(call, input, co_await asio::this_coro::executor);
  TRY_CO(auto pasted, co_await execute_clipboard_paste(*session, *pacer, input.target(), request));
  adjust(pasted.first);
  co_return co_await observed(call, input, std::move(baseline), std::move(pasted.first), pasted.second);
}

asio::awaitable<McpToolOutcome> keyboard_type(McpToolCall& call) {
  const value& args = call.arguments;
  TRY_CO(auto input, co_await begin_input_call(call, true));
  TRY_CO(const std::string_view text, required_str(args, "text"));
  const std::string method(trim_white_space(string_arg(args, "method", "unicode")));
  auto baseline = baseline_snapshot(call, input, {"snapshot_token", "baseline_snapshot_token"});
  const std::size_t chars = count_chars(text);
  if (method.empty() || method == "unicode") {
    if (text.size() > kMaxTypedTextBytes) {
      co_return std::unexpected(
          McpStructuredError::make("MESSAGE_TOO_LARGE", "text input exceeds 16 KiB cap", false, false));
    }
    auto session = client_input_session(input.resolved.client);
    auto pacer = pacer_for(call, input, co_await asio::this_coro::executor);
    const std::uint64_t previous = session->latest_ack().first;
    const auto start = pacer->now();
    if (auto typed = session->send_text(text); !typed)
      co_return std::unexpected(McpStructuredError::from_backend_err(typed.error(), true));
    TRY_CO(const auto ack, co_await await_optional_input_ack(*session, *pacer, start, previous));
    object result{{"ok", true},
                  {"method", "unicode"},
                  {"chars_typed", chars},
                  {"confirmation", idem_state_json_text(ack.confirmation)}};
    co_return co_await observed(call, input, std::move(baseline), std::move(result), ack.confirmation);
  }
  const auto found = std::ranges::find(kClipboardMethods, method, &ClipboardMethod::method);
  if (found == std::end(kClipboardMethods)) {
    co_return std::unexpected(invalid_argument(
        "method must be 'unicode', 'clipboard_ctrl_v', 'clipboard_shift_insert', or 'clipboard_ctrl_shift_v', got '" +
        method + "'"));
  }
  const McpPasteRequest request{.text = std::string(text), .shortcut = std::string(found->shortcut)};
  co_return co_await paste_and_observe(call, input, std::move(baseline), request, [&](object& result) {
    result["method"] = method;
    result["chars_typed"] = chars;
  });
}

asio::awaitable<McpToolOutcome> paste_text(McpToolCall& call) {
  const value& args = call.arguments;
  TRY_CO(auto input, co_await begin_input_call(call, true));
  TRY_CO(const std::string_view text, required_str(args, "text"));
  McpPasteRequest request{
      .text = std::string(text),
      .line_ending = std::string(trim_white_space(string_arg(args, "line_ending", "preserve"))),
      .shortcut = std::string(trim_white_space(string_arg(args, "shortcut", "auto"))),
      .sync_delay_ms = std::min<std::uint64_t>(optional_u64(args, "sync_delay_ms").value_or(80), 2'000),
      .restore_clipboard = true_arg(args, "restore_clipboard"),
      .press_enter = true_arg(args, "press_enter"),
  };
  auto baseline = baseline_snapshot(call, input, {"baseline_snapshot_token", "snapshot_token"});
  co_return co_await paste_and_observe(call, input, std::move(baseline), request, [](object&) {});
}

asio::awaitable<McpToolOutcome> keyboard_key(McpToolCall& call) {
  const value& args = call.arguments;
  TRY_CO(auto input, co_await begin_input_call(call, true));
  TRY_CO(const std::string_view key, required_str(args, "key"));
  TRY_CO(const auto modifiers, parse_optional_string_vec(args, "modifiers"));
  auto baseline = baseline_snapshot(call, input, {"snapshot_token"});
  auto session = client_input_session(input.resolved.client);
  auto pacer = pacer_for(call, input, co_await asio::this_coro::executor);
  TRY_CO(auto pressed, co_await dispatch_parsed_key_chord(*session, *pacer, input.target().id, key, modifiers));
  object result{{"ok", true},
                {"key", key},
                {"detail", std::move(pressed.detail)},
                {"confirmation", idem_state_json_text(pressed.confirmation)}};
  co_return co_await observed(call, input, std::move(baseline), std::move(result), pressed.confirmation);
}

// ---- tavo_release_inputs ---------------------------------------------------------------------

asio::awaitable<McpToolOutcome> release_inputs(McpToolCall& call) {
  TRY_CO(auto input, co_await begin_input_call(call, false));
  if (input.target().capabilities.node_kind == proto::records::RemoteNodeKind::LinuxServer) {
    co_return std::unexpected(McpStructuredError::make(
        "CAPABILITY_UNSUPPORTED", "headless server has no GUI input device to release", false, false));
  }
  // No grant check: a grant turned off while the agent held a button must not leave it down.
  const bool released = client_input_session(input.resolved.client)->release_held();
  co_return McpToolSuccess{value(object{{"ok", true}, {"released", released}, {"host_id", input.host_id()}}),
                           IdemDeliveryState::Delivered};
}

// ---- tavo_action_sequence --------------------------------------------------------------------

asio::awaitable<McpToolOutcome> action_sequence(McpToolCall& call) {
  const value& args = call.arguments;
  TRY_CO(auto input, co_await begin_input_call(call, true));
  const std::string space = string_arg(args, "coord_space", "snapshot");
  const auto* steps = object_member(args, "steps");
  if (!steps || !steps->is_array())
    co_return std::unexpected(invalid_argument("steps must be an array of 1..=8 actions"));
  if (steps->get_array().empty() || steps->get_array().size() > kMaxSequenceSteps)
    co_return std::unexpected(invalid_argument("tavo_action_sequence requires between 1 and 8 steps"));
  std::optional<ValidatedSnapshot> snapshot;
  if (const auto* token = object_member(args, "snapshot_token");
      token && token->is_string() && !trim_white_space(token->get_string()).empty()) {
    TRY_CO(snapshot, co_await validate_or_elastic_renew_snapshot(
                         call.engine.sessions(), call.engine.snapshots(), input.resolved.client, input.target(),
                         std::string(token->get_string()), input.session.epoch));
  }
  std::optional<SnapshotMeta> meta;
  if (snapshot) meta = snapshot->meta;
  TRY_CO(const auto checked, validate_action_steps(steps->get_array(), space, meta));

  auto session = client_input_session(input.resolved.client);
  auto pacer = pacer_for(call, input, co_await asio::this_coro::executor,
                         Clock::now() + std::chrono::milliseconds(kSequenceTimeoutMs));
  std::uint64_t completed = 0;
  TRY_CO_VOID(co_await run_action_sequence(*session, *pacer, input.target(), checked, kSequenceTimeoutMs, completed));
  object result{{"ok", true}, {"completed_steps", completed}, {"screen_changed", "unknown"}};
  if (snapshot && snapshot->renewed) result["token_auto_renewed"] = true;
  co_return co_await observed(call, input, std::move(meta), std::move(result), IdemDeliveryState::Delivered);
}

constexpr McpNamedToolBody kInputBodies[] = {
    {"tavo_pointer_action", pointer_action}, {"tavo_scroll", scroll},
    {"tavo_keyboard_type", keyboard_type},   {"tavo_keyboard_key", keyboard_key},
    {"tavo_paste_text", paste_text},         {"tavo_release_inputs", release_inputs},
    {"tavo_action_sequence", action_sequence},
};

}  // namespace

std::span<const McpNamedToolBody> input_tool_bodies() { return kInputBodies; }

}  // namespace tavo::remote::mcp_core
