#pragma once
// The device-independent input model: one touch gesture addressed to a touch slot, with
// every position a fraction of the screen (0.0 at pixel 0, 1.0 at the full width or
// height), and its projection onto a screen of known size as one multi-touch slot in
// pixels. Key maps and recorded scripts store these events; they become pixels only when
// projected. Plain values; nothing here allocates but a failed validation's message.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "core/error.hpp"

namespace tavo::core {

// The gestures. Every one drives the touch slot `slot`; fields ending in _norm are
// fractions of the screen, and radii, ranges and deltas use the same unit.
struct Tap {
  std::uint32_t slot = 0;
  float x_norm = 0, y_norm = 0;
  bool pressed = false;  // true while the finger is down; false releases the slot
  friend bool operator==(const Tap&, const Tap&) = default;
};
struct RapidTap {
  std::uint32_t slot = 0;
  float x_norm = 0, y_norm = 0;
  std::uint8_t rate_hz = 0;  // taps per second
  friend bool operator==(const RapidTap&, const RapidTap&) = default;
};
struct AutoClick {
  std::uint32_t slot = 0;
  float x_norm = 0, y_norm = 0;
  std::uint32_t interval_ms = 0;
  friend bool operator==(const AutoClick&, const AutoClick&) = default;
};
struct Joystick {
  std::uint32_t slot = 0;
  float center_x_norm = 0, center_y_norm = 0, radius_norm = 0;
  float dx = 0, dy = 0;  // deflection on each axis, -1.0..=1.0
  friend bool operator==(const Joystick&, const Joystick&) = default;
};
struct Swipe {
  std::uint32_t slot = 0;
  float start_x_norm = 0, start_y_norm = 0, end_x_norm = 0, end_y_norm = 0;
  std::uint32_t duration_ms = 0;
  friend bool operator==(const Swipe&, const Swipe&) = default;
};
struct CameraLook {
  std::uint32_t slot = 0;
  float anchor_x_norm = 0, anchor_y_norm = 0;
  float sensitivity = 0;  // positive; the drag is delta x sensitivity
  float delta_x_norm = 0, delta_y_norm = 0;
  friend bool operator==(const CameraLook&, const CameraLook&) = default;
};
struct AimedSkill {
  std::uint32_t slot = 0;
  float origin_x_norm = 0, origin_y_norm = 0, range_norm = 0;
  float aim_dx = 0, aim_dy = 0;
  bool active = false;  // true while the skill button is held
  friend bool operator==(const AimedSkill&, const AimedSkill&) = default;
};

/// One gesture; its JSON form is tagged by "kind" (input_json.hpp).
struct InputDomainEvent {
  std::variant<Tap, RapidTap, AutoClick, Joystick, Swipe, CameraLook, AimedSkill> gesture;

  std::uint32_t slot() const {
    return std::visit([](const auto& g) { return g.slot; }, gesture);
  }
  friend bool operator==(const InputDomainEvent&, const InputDomainEvent&) = default;
};

/// One touch slot in pixels of a concrete screen (the Linux multi-touch slot model: a
/// tracking id of -1 releases the slot, which still carries the projected position).
struct TouchSlotCommand {
  std::uint32_t slot = 0;
  std::int32_t tracking_id = -1;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint16_t pressure = 0;  // 1000 while touching
  friend bool operator==(const TouchSlotCommand&, const TouchSlotCommand&) = default;
};

/// The largest distance in pixels by which a jittered tap moves on each axis.
struct JitterConfig {
  static constexpr std::uint32_t kMaxOffsetPx = 200;
  /// A config whose maximum is `max_offset_px`, at most 200.
  static JitterConfig make(std::uint32_t max_offset_px) {
    return {max_offset_px < kMaxOffsetPx ? max_offset_px : kMaxOffsetPx};
  }
  std::uint32_t max_offset_px = 0;
  friend bool operator==(const JitterConfig&, const JitterConfig&) = default;
};

/// A small reproducible generator (xorshift64*) for tap jitter. A state of 0 stays 0.
struct JitterRng {
  std::uint64_t state = 0;
  /// An offset in -max..=max; advances the state unless `max` is 0.
  std::int32_t offset(std::uint32_t max);
};

/// Checks that every position, radius and range is finite and within 0.0..=1.0 and the
/// other values are sane, in the field order of the gesture; the first failing check is
/// an Automation error such as "x_norm must be a finite value within 0.0..=1.0, got 1.5".
CoreResult<void> validate_normalized(const InputDomainEvent& event);

/// The event as a touch slot on a width x height screen: positions clamped to the screen,
/// 1.0 mapping to the full width or height. Never fails.
TouchSlotCommand project_to_resolution(const InputDomainEvent& event, std::uint32_t width,
                                       std::uint32_t height);

/// As project_to_resolution, then a pressed tap is moved by two draws of `rng` (x, then y)
/// of at most the config's maximum, kept within 0..width-1 and 0..height-1. Anything else,
/// or no config, or a maximum of 0, leaves the point and the generator alone.
TouchSlotCommand project_to_resolution_with_jitter(const InputDomainEvent& event,
                                                   std::uint32_t width, std::uint32_t height,
                                                   const JitterConfig* jitter, JitterRng& rng);

/// A pixel point rescaled from one resolution to another (unchanged when the source has a
/// zero side or both are equal), clamped to 0..=to_width and 0..=to_height.
std::pair<std::uint32_t, std::uint32_t> scale_touch_coordinate(std::uint32_t x, std::uint32_t y,
                                                               std::uint32_t from_width,
                                                               std::uint32_t from_height,
                                                               std::uint32_t to_width,
                                                               std::uint32_t to_height);

/// A float as messages show it: the shortest plain decimal that reads back as the same
/// value, no exponent, no fraction for a whole value; "NaN", "inf", "-inf".
std::string plain_float_text(float value);
/// The same for a double ("90", "90.000001", "-1000.5").
std::string plain_double_text(double value);

}  // namespace tavo::core
