#pragma once
// Playback scheduling: an automation script turned into a flat, time-ordered list of
// (milliseconds from the start of playback, touch command in pixels of the device's
// screen), over one or more passes. Sending the commands at their times is the caller's
// work; nothing here waits or keeps state.

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "core/error.hpp"
#include "core/input.hpp"
#include "core/input_json.hpp"
#include "core/recorder.hpp"

namespace tavo::core {

/// A span of time in seconds and nanoseconds; JSON {"secs":1,"nanos":500000000}.
struct DurationValue {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  /// Whole milliseconds (rounded down), saturating.
  std::uint64_t whole_ms() const;
  friend bool operator==(const DurationValue&, const DurationValue&) = default;
};

struct PlaybackOptions {
  static constexpr float kMinSpeed = 0.25f;
  static constexpr float kMaxSpeed = 8.0f;

  std::optional<JitterConfig> jitter;  // pressed taps moved by at most this many pixels
  DurationValue interval;              // pause between the end of a pass and the next
  float speed = 1.0f;                  // 1.0 plays at recorded speed

  std::uint64_t interval_ms() const { return interval.whole_ms(); }
  /// The speed must be finite and within 0.25..=8 (an Automation error otherwise).
  CoreResult<void> validate() const;
  friend bool operator==(const PlaybackOptions&, const PlaybackOptions&) = default;
};

/// How many passes to play: a count (at least 1), as many as fill a total time (1 to
/// 10,000), or one. JSON {"mode":"count","value":3}, {"mode":"duration","value":{...}},
/// {"mode":"single_pass"}.
struct PlaybackLoopMode {
  struct Count {
    std::uint32_t passes = 1;
    friend bool operator==(const Count&, const Count&) = default;
  };
  struct Duration {
    DurationValue total;
    friend bool operator==(const Duration&, const Duration&) = default;
  };
  struct SinglePass {
    friend bool operator==(const SinglePass&, const SinglePass&) = default;
  };
  std::variant<Count, Duration, SinglePass> mode = SinglePass{};
  friend bool operator==(const PlaybackLoopMode&, const PlaybackLoopMode&) = default;
};

/// Reads a loop mode from a whole JSON text; the error is the reader's positioned text.
Result<PlaybackLoopMode> read_playback_loop_mode(std::string_view text);

using Schedule = std::vector<std::pair<std::uint64_t, TouchSlotCommand>>;

class PlaybackScheduler {
 public:
  /// A schedule longer than this many commands is refused instead of built.
  static constexpr std::uint64_t kMaxCommands = std::uint64_t{1} << 22;

  /// `loop_count` passes (at least 1) when the script loops, else one; speed 1, no pause,
  /// no jitter. Fails only when the schedule would exceed kMaxCommands.
  static CoreResult<Schedule> build_schedule(const AutomationScript& script, std::uint32_t width,
                                             std::uint32_t height, std::uint32_t loop_count);

  /// The passes of `mode` with `options` (the script's own loop flag is not consulted);
  /// fails on a speed out of range or a schedule beyond kMaxCommands.
  static CoreResult<Schedule> build_schedule_with_options(const AutomationScript& script, std::uint32_t width,
                                                          std::uint32_t height, const PlaybackLoopMode& mode,
                                                          const PlaybackOptions& options);
};

}  // namespace tavo::core

namespace tavo::json {

template <>
inline constexpr auto record_fields<core::DurationValue> = FieldTable{
    required("secs", &core::DurationValue::secs),
    required("nanos", &core::DurationValue::nanos),
};
template <>
inline constexpr std::string_view record_name<core::DurationValue> = "Duration";
TAVO_DECLARE_RECORD_READER(core::DurationValue);

template <>
inline constexpr auto record_fields<core::PlaybackOptions> = FieldTable{
    optional("jitter", &core::PlaybackOptions::jitter),
    required("interval", &core::PlaybackOptions::interval),
    required("speed", &core::PlaybackOptions::speed),
};
template <>
inline constexpr std::string_view record_name<core::PlaybackOptions> = "PlaybackOptions";
TAVO_DECLARE_RECORD_READER(core::PlaybackOptions);

template <>
struct ValueWriter<core::PlaybackLoopMode> {
  static void text(std::string& out, const core::PlaybackLoopMode& mode);
  static boost::json::value tree(const core::PlaybackLoopMode& mode);
};

}  // namespace tavo::json
