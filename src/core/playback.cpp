#include "core/playback.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/saturating.hpp"
#include "json/tagged_envelope.hpp"

namespace tavo::json {
TAVO_DEFINE_RECORD_READER(core::DurationValue)
TAVO_DEFINE_RECORD_READER(core::PlaybackOptions)
}  // namespace tavo::json

namespace tavo::core {
namespace {

constexpr std::uint64_t kMaxDurationPasses = 10'000;
// "TAVOPLAY": every build starts from it, so a jittered schedule is reproducible.
constexpr std::uint64_t kJitterSeed = 0x5441564F504C4159ULL;

/// Rounded half away from zero into u64, saturating.
std::uint64_t rounded_ms(double v) {
  const double r = std::round(v);
  if (!(r > 0.0)) return 0;
  if (r >= 18446744073709551616.0) return kMaxU64;
  return static_cast<std::uint64_t>(r);
}

/// The speed used for timing: at least 0.25 (a speed that is not a number counts as 0.25).
double effective_speed(float speed) {
  return std::isnan(speed) || speed < PlaybackOptions::kMinSpeed ? PlaybackOptions::kMinSpeed : speed;
}

/// Milliseconds from the start of one pass to the start of the next.
std::uint64_t pass_stride(const AutomationScript& script, const PlaybackOptions& options) {
  const double last = static_cast<double>(script.duration_ms());
  return saturating_add(rounded_ms(last / effective_speed(options.speed)), options.interval_ms());
}

CoreResult<Schedule> schedule_passes(const AutomationScript& script, std::uint32_t width, std::uint32_t height,
                                     std::uint64_t passes, const PlaybackOptions& options) {
  const std::uint64_t commands = saturating_mul(passes, script.events.size());
  if (commands > PlaybackScheduler::kMaxCommands) {
    return fail(TavoError::automation(fmt::format("playback schedule of {} passes of {} events exceeds {} commands",
                                                  passes, script.events.size(), PlaybackScheduler::kMaxCommands)));
  }
  const double speed = effective_speed(options.speed);
  const std::uint64_t stride = pass_stride(script, options);
  const JitterConfig* jitter = options.jitter ? &*options.jitter : nullptr;
  JitterRng rng{kJitterSeed};
  Schedule out;
  out.reserve(static_cast<std::size_t>(commands));
  for (std::uint64_t pass = 0; pass < passes; ++pass) {
    const std::uint64_t base = saturating_mul(pass, stride);
    for (const RecordedEvent& e : script.events) {
      const std::uint64_t at = saturating_add(base, rounded_ms(static_cast<double>(e.offset_ms) / speed));
      out.emplace_back(at, project_to_resolution_with_jitter(e.event, width, height, jitter, rng));
    }
  }
  return out;
}

// ---- the JSON form of the loop mode -----------------------------------------------------

constexpr std::string_view kModeNames[] = {"count", "duration", "single_pass"};

constexpr tavo::json::TaggedEnvelope kLoopModeEnvelope{
    "mode", "value", "adjacently tagged enum PlaybackLoopMode", kModeNames, {}};

class LoopModeContent final : public tavo::json::TaggedContent {
 public:
  explicit LoopModeContent(PlaybackLoopMode& out) : out_(out) {}
  bool read_text(std::size_t index, tavo::json::TextCursor& cur) override {
    if (index == 0) {
      PlaybackLoopMode::Count count;
      if (!tavo::json::Reader<std::uint32_t>::text(cur, count.passes)) return false;
      out_.mode = count;
      return true;
    }
    if (index == 1) {
      PlaybackLoopMode::Duration duration;
      if (!tavo::json::Reader<DurationValue>::text(cur, duration.total)) return false;
      out_.mode = duration;
      return true;
    }
    // SinglePass carries nothing; a value given anyway must be null.
    if (cur.peek_ws() != 'n') return cur.fail_invalid_type("unit");
    cur.bump();
    out_.mode = PlaybackLoopMode::SinglePass{};
    return cur.parse_literal("ull");
  }
  bool read_tree(std::size_t index, tavo::json::ValueRef content, std::string& error) override {
    if (index == 0) {
      PlaybackLoopMode::Count count;
      if (!tavo::json::Reader<std::uint32_t>::tree(content, count.passes, error)) return false;
      out_.mode = count;
      return true;
    }
    if (index == 1) {
      PlaybackLoopMode::Duration duration;
      if (!tavo::json::Reader<DurationValue>::tree(content, duration.total, error)) return false;
      out_.mode = duration;
      return true;
    }
    if (!content.is_null()) {
      error = tavo::json::invalid_type(content.unexpected(), "unit");
      return false;
    }
    out_.mode = PlaybackLoopMode::SinglePass{};
    return true;
  }
  bool read_absent(std::size_t index) override {
    if (index != 2) return false;
    out_.mode = PlaybackLoopMode::SinglePass{};
    return true;
  }

 private:
  PlaybackLoopMode& out_;
};

}  // namespace

std::uint64_t DurationValue::whole_ms() const { return saturating_add(saturating_mul(secs, 1000), nanos / 1'000'000); }

CoreResult<void> PlaybackOptions::validate() const {
  if (std::isfinite(speed) && speed >= kMinSpeed && speed <= kMaxSpeed) return {};
  return fail(TavoError::automation(fmt::format("playback speed must be within {}..={}, got {}",
                                                plain_float_text(kMinSpeed), plain_float_text(kMaxSpeed),
                                                plain_float_text(speed))));
}

CoreResult<Schedule> PlaybackScheduler::build_schedule(const AutomationScript& script, std::uint32_t width,
                                                       std::uint32_t height, std::uint32_t loop_count) {
  const std::uint64_t passes = script.loop_playback ? std::max<std::uint32_t>(loop_count, 1) : 1;
  return schedule_passes(script, width, height, passes, PlaybackOptions{});
}

CoreResult<Schedule> PlaybackScheduler::build_schedule_with_options(const AutomationScript& script,
                                                                    std::uint32_t width, std::uint32_t height,
                                                                    const PlaybackLoopMode& mode,
                                                                    const PlaybackOptions& options) {
  TRY_VOID(options.validate());
  std::uint64_t passes = 1;
  if (const auto* count = std::get_if<PlaybackLoopMode::Count>(&mode.mode)) {
    passes = std::max<std::uint32_t>(count->passes, 1);
  } else if (const auto* duration = std::get_if<PlaybackLoopMode::Duration>(&mode.mode)) {
    const std::uint64_t stride = pass_stride(script, options);
    if (stride != 0) {
      const std::uint64_t total = duration->total.whole_ms();
      const std::uint64_t needed = total / stride + (total % stride != 0 ? 1 : 0);
      passes = std::clamp<std::uint64_t>(needed, 1, kMaxDurationPasses);
    }
  }
  return schedule_passes(script, width, height, passes, options);
}

Result<PlaybackLoopMode> read_playback_loop_mode(std::string_view text) {
  PlaybackLoopMode mode;
  LoopModeContent content(mode);
  tavo::json::TextCursor cur(text);
  std::optional<std::uint64_t> no_id;
  if (!tavo::json::read_tagged(cur, kLoopModeEnvelope, content, no_id)) return tavo::fail(cur.error().text());
  return mode;
}

}  // namespace tavo::core

namespace tavo::json {

void ValueWriter<core::PlaybackLoopMode>::text(std::string& out, const core::PlaybackLoopMode& mode) {
  out.append(R"({"mode":)");
  append_json_string(out, core::kModeNames[mode.mode.index()]);
  if (const auto* count = std::get_if<core::PlaybackLoopMode::Count>(&mode.mode)) {
    out.append(R"(,"value":)");
    append_unsigned(out, count->passes);
  } else if (const auto* duration = std::get_if<core::PlaybackLoopMode::Duration>(&mode.mode)) {
    out.append(R"(,"value":)");
    write_record_text(out, duration->total);
  }
  out.push_back('}');
}

boost::json::value ValueWriter<core::PlaybackLoopMode>::tree(const core::PlaybackLoopMode& mode) {
  boost::json::object out;
  const std::string_view name = core::kModeNames[mode.mode.index()];
  out.emplace("mode", boost::json::string_view(name.data(), name.size()));
  if (const auto* count = std::get_if<core::PlaybackLoopMode::Count>(&mode.mode)) {
    out.emplace("value", count->passes);
  } else if (const auto* duration = std::get_if<core::PlaybackLoopMode::Duration>(&mode.mode)) {
    out.emplace("value", write_record(duration->total));
  }
  return out;
}

}  // namespace tavo::json
