#include "remote/mcp_core/action_sequence.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "proto/key_chord/key_chord.hpp"
#include "remote/mcp_core/projection.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace asio = boost::asio;
using Kind = SequenceStep::Kind;
using proto::wire::TrpInputPacket;

constexpr std::array<std::pair<std::string_view, Kind>, 7> kKinds = {{{"click", Kind::click},
                                                                      {"double_click", Kind::double_click},
                                                                      {"drag", Kind::drag},
                                                                      {"scroll", Kind::scroll},
                                                                      {"type", Kind::type},
                                                                      {"key", Kind::key},
                                                                      {"wait", Kind::wait}}};

std::string_view kind_name(Kind kind) {
  return std::ranges::find(kKinds, kind, &std::pair<std::string_view, Kind>::second)->first;
}

McpStructuredError sequence_invalid(std::string message) {
  return McpStructuredError::make("ACTION_SEQUENCE_INVALID", std::move(message), false, false);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

McpResult<RemotePoint> projected(const SnapshotMeta& snapshot, std::string_view space, const McpArgs& step,
                                 std::string_view x_key, std::string_view y_key) {
  TRY(const double x, step.required_number(x_key));
  TRY(const double y, step.required_number(y_key));
  TRY(const auto p, project_coord_with_space(snapshot, space, x, y));
  return RemotePoint{static_cast<std::int32_t>(p.remote_x), static_cast<std::int32_t>(p.remote_y)};
}

McpResult<SequenceStep> validate_step(std::size_t index, const McpArgs& step, std::string_view batch_space,
                                      const std::optional<SnapshotMeta>& snapshot, std::uint64_t& text_total,
                                      std::uint64_t& wait_total) {
  const std::string_view name = step.text("kind").value_or("");
  const auto known = std::ranges::find(kKinds, name, &std::pair<std::string_view, Kind>::first);
  if (known == kKinds.end()) {
    return std::unexpected(sequence_invalid("step[" + std::to_string(index) + "] has unsupported or hold-open kind '" +
                                            std::string(name) + "'"));
  }
  SequenceStep out;
  out.kind = known->second;
  const std::string_view space = step.text("coord_space").value_or(batch_space);
  switch (out.kind) {
    case Kind::click:
    case Kind::double_click:
    case Kind::drag:
    case Kind::scroll: {
      if (!snapshot) {
        return std::unexpected(McpStructuredError::make(
            "SNAPSHOT_REQUIRED", std::string(name) + " steps inside tavo_action_sequence require snapshot_token", false,
            false));
      }
      TRY(out.at, projected(*snapshot, space, step, "x", "y"));
      if (out.kind == Kind::drag) {
        TRY(out.to, projected(*snapshot, space, step, "to_x", "to_y"));
        out.ms = std::clamp<std::uint64_t>(step.whole("ms").value_or(200), 60, 2'000);
      }
      if (out.kind == Kind::scroll) {
        out.dx = static_cast<float>(step.number(step.preferred("dx", "delta_x")).value_or(0));
        out.dy = static_cast<float>(step.number(step.preferred("dy", "delta_y")).value_or(-120));
        if (!std::isfinite(out.dx) || !std::isfinite(out.dy))
          return std::unexpected(invalid_argument("dx and dy must be finite after unit scaling"));
      }
      break;
    }
    case Kind::type: {
      out.text = std::string(step.text("text").value_or(""));
      text_total = saturating_add(text_total, out.text.size());
      if (text_total > kMaxSequenceTextBytes) {
        return std::unexpected(
            McpStructuredError::make("MESSAGE_TOO_LARGE", "sequence total text exceeds 16 KiB limit", false, false));
      }
      break;
    }
    case Kind::wait:
      out.ms = step.whole("ms").value_or(100);
      wait_total = saturating_add(wait_total, out.ms);
      if (wait_total > kMaxSequenceWaitMs)
        return std::unexpected(sequence_invalid("sequence total planned wait exceeds 8,000ms limit"));
      break;
    case Kind::key: {
      TRY(const std::string_view key, step.required_text("key"));
      TRY(out.modifiers, step.texts("modifiers"));
      if (auto parsed = proto::key_chord::parse_key_chord(key, out.modifiers); !parsed)
        return std::unexpected(invalid_argument(parsed.error()));
      out.text = std::string(key);
      break;
    }
  }
  return out;
}

bool past_deadline(McpInputPacer& pacer) {
  const auto d = pacer.deadline();
  return d && pacer.now() >= *d;
}

asio::awaitable<McpResult<void>> perform(McpInputSession& session, McpInputPacer& pacer,
                                         const proto::records::RemoteTargetSummary& target, const SequenceStep& step,
                                         bool after_a_step) {
  switch (step.kind) {
    case Kind::wait:
      co_return co_await pace_input(pacer, std::chrono::milliseconds(std::min(step.ms, kMaxSequenceStepWaitMs)),
                                    after_a_step);
    case Kind::click:
    case Kind::double_click: {
      auto done = co_await dispatch_pointer_or_touch_primitive(session, pacer, target, kind_name(step.kind), step.at,
                                                               kButtonLeft);
      if (!done) co_return std::unexpected(std::move(done.error()));
      co_return McpResult<void>{};
    }
    case Kind::drag: {
      auto done =
          co_await dispatch_drag_or_swipe_primitive(session, pacer, target, step.at, step.to, kButtonLeft, step.ms);
      if (!done) co_return std::unexpected(std::move(done.error()));
      co_return McpResult<void>{};
    }
    case Kind::scroll:
      if (auto moved = session.send({TrpInputPacket::Pointer{step.at.x, step.at.y, 0, false}}); !moved)
        co_return std::unexpected(McpStructuredError::from_backend_err(moved.error(), after_a_step));
      if (auto wheel = session.send({TrpInputPacket::Wheel{step.dx, step.dy, false}}); !wheel)
        co_return std::unexpected(McpStructuredError::from_backend_err(wheel.error(), true));
      co_return McpResult<void>{};
    case Kind::type:
      if (step.text.empty()) co_return McpResult<void>{};
      if (auto typed = session.send_text(step.text); !typed)
        co_return std::unexpected(McpStructuredError::from_backend_err(typed.error(), true));
      co_return McpResult<void>{};
    case Kind::key: {
      auto done = co_await dispatch_parsed_key_chord(session, pacer, target.id, step.text, step.modifiers);
      if (!done) co_return std::unexpected(std::move(done.error()));
      co_return McpResult<void>{};
    }
  }
  co_return McpResult<void>{};
}

}  // namespace

McpResult<std::vector<SequenceStep>> validate_action_steps(const McpArgs& args, const boost::json::array& steps,
                                                           std::string_view coord_space,
                                                           const std::optional<SnapshotMeta>& snapshot) {
  std::vector<SequenceStep> out;
  std::uint64_t text_total = 0;
  std::uint64_t wait_total = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    TRY(auto step, validate_step(i, args.within("steps", steps[i]), coord_space, snapshot, text_total, wait_total));
    out.push_back(std::move(step));
  }
  return out;
}

asio::awaitable<McpResult<void>> run_action_sequence(McpInputSession& session, McpInputPacer& pacer,
                                                     const proto::records::RemoteTargetSummary& target,
                                                     const std::vector<SequenceStep>& steps, std::uint64_t limit_ms,
                                                     std::uint64_t& completed) {
  bool in_progress = false;
  auto timed_out = [&] {
    (void)session.release_held();
    return std::unexpected(McpStructuredError::make("TIMEOUT",
                                                    "tavo_action_sequence exceeded " + std::to_string(limit_ms) +
                                                        "ms hard timeout after " + std::to_string(completed) +
                                                        " steps",
                                                    true, completed > 0 || in_progress));
  };
  for (const auto& step : steps) {
    if (past_deadline(pacer)) co_return timed_out();
    if (auto leave = pacer.may_press(); !leave) {
      (void)session.release_held();
      leave.error().dirty = completed > 0;
      co_return std::unexpected(std::move(leave.error()));
    }
    in_progress = true;
    auto done = co_await perform(session, pacer, target, step, completed > 0);
    if (!done) {
      if (past_deadline(pacer)) co_return timed_out();
      done.error().dirty = done.error().dirty || completed > 0;
      co_return done;
    }
    ++completed;
    in_progress = false;
  }
  co_return McpResult<void>{};
}

}  // namespace tavo::remote::mcp_core
