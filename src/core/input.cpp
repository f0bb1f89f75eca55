// Single-precision arithmetic here is fixed operation by operation: each product and
// each sum is rounded on its own, never fused into one multiply-add.
#pragma STDC FP_CONTRACT OFF

#include "core/input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace tavo::core {
namespace {

constexpr float kTouchEpsilon = 1.1920929e-7f;  // 2^-23
constexpr std::uint16_t kTouchPressure = 1000;

bool finite(float v) { return std::isfinite(v); }
bool in_unit_range(float v) { return finite(v) && v >= 0.0f && v <= 1.0f; }

/// `v` clamped to lo..=hi; NaN stays NaN.
float clamp_keep_nan(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

/// Rounded half away from zero and saturated into u32 (NaN and negatives give 0).
std::uint32_t to_pixel(float v) {
  const float r = std::round(v);
  if (!(r > 0.0f)) return 0;
  if (r >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

/// origin + deflection x scale, as two rounded single-precision operations.
float offset_point(float origin, float deflection, float scale) {
  const float moved = deflection * scale;
  return origin + moved;
}

// ---- validation ------------------------------------------------------------------------

struct Check {
  std::string_view field;
  float value;
  enum class Rule : std::uint8_t { unit_range, unit_deflection, positive, finite } rule;
};

bool passes(const Check& c) {
  switch (c.rule) {
    case Check::Rule::unit_range: return in_unit_range(c.value);
    case Check::Rule::unit_deflection: return finite(c.value) && c.value >= -1.0f && c.value <= 1.0f;
    case Check::Rule::positive: return finite(c.value) && c.value > 0.0f;
    case Check::Rule::finite: return finite(c.value);
  }
  return false;
}

std::string failure_message(const Check& c) {
  const std::string value = plain_float_text(c.value);
  switch (c.rule) {
    case Check::Rule::unit_range:
      return fmt::format("{} must be a finite value within 0.0..=1.0, got {}", c.field, value);
    case Check::Rule::unit_deflection:
      return fmt::format("{} must be a finite value within -1.0..=1.0, got {}", c.field, value);
    case Check::Rule::positive:
      return fmt::format("{} must be a finite positive value, got {}", c.field, value);
    case Check::Rule::finite:
      return fmt::format("{} must be finite, got {}", c.field, value);
  }
  return {};
}

/// The first failing check, in order, as an Automation error.
CoreResult<void> run_checks(std::initializer_list<Check> checks) {
  for (const Check& c : checks) {
    if (!passes(c)) return fail(TavoError::automation(failure_message(c)));
  }
  return {};
}

using R = Check::Rule;

/// Tap, RapidTap and AutoClick: a point (their rate and interval are not checked).
template <class G>
  requires requires(const G& g) { g.x_norm + g.y_norm; }
CoreResult<void> checks_of(const G& g) {
  return run_checks({{"x_norm", g.x_norm, R::unit_range}, {"y_norm", g.y_norm, R::unit_range}});
}
CoreResult<void> checks_of(const Joystick& g) {
  return run_checks({{"center_x_norm", g.center_x_norm, R::unit_range},
                     {"center_y_norm", g.center_y_norm, R::unit_range},
                     {"radius_norm", g.radius_norm, R::unit_range},
                     {"dx", g.dx, R::unit_deflection},
                     {"dy", g.dy, R::unit_deflection}});
}
CoreResult<void> checks_of(const Swipe& g) {
  return run_checks({{"start_x_norm", g.start_x_norm, R::unit_range},
                     {"start_y_norm", g.start_y_norm, R::unit_range},
                     {"end_x_norm", g.end_x_norm, R::unit_range},
                     {"end_y_norm", g.end_y_norm, R::unit_range}});
}
CoreResult<void> checks_of(const CameraLook& g) {
  return run_checks({{"anchor_x_norm", g.anchor_x_norm, R::unit_range},
                     {"anchor_y_norm", g.anchor_y_norm, R::unit_range},
                     {"sensitivity", g.sensitivity, R::positive},
                     {"delta_x_norm", g.delta_x_norm, R::finite},
                     {"delta_y_norm", g.delta_y_norm, R::finite}});
}
CoreResult<void> checks_of(const AimedSkill& g) {
  return run_checks({{"origin_x_norm", g.origin_x_norm, R::unit_range},
                     {"origin_y_norm", g.origin_y_norm, R::unit_range},
                     {"range_norm", g.range_norm, R::unit_range},
                     {"aim_dx", g.aim_dx, R::finite},
                     {"aim_dy", g.aim_dy, R::finite}});
}

// ---- projection ------------------------------------------------------------------------

struct NormalisedTouch {
  float x, y;
  bool touching;
};

NormalisedTouch touch_of(const Tap& g) { return {g.x_norm, g.y_norm, g.pressed}; }
NormalisedTouch touch_of(const RapidTap& g) { return {g.x_norm, g.y_norm, true}; }
NormalisedTouch touch_of(const AutoClick& g) { return {g.x_norm, g.y_norm, true}; }
NormalisedTouch touch_of(const Joystick& g) {
  const float cx = clamp_keep_nan(g.dx, -1.0f, 1.0f);
  const float cy = clamp_keep_nan(g.dy, -1.0f, 1.0f);
  // The larger deflection, a NaN on one axis ignored; NaN on both is no deflection.
  const float ax = std::fabs(g.dx);
  const float ay = std::fabs(g.dy);
  const float larger = std::isnan(ax) ? ay : (std::isnan(ay) ? ax : std::max(ax, ay));
  return {offset_point(g.center_x_norm, cx, g.radius_norm),
          offset_point(g.center_y_norm, cy, g.radius_norm), larger > kTouchEpsilon};
}
NormalisedTouch touch_of(const Swipe& g) { return {g.end_x_norm, g.end_y_norm, true}; }
NormalisedTouch touch_of(const CameraLook& g) {
  return {offset_point(g.anchor_x_norm, g.delta_x_norm, g.sensitivity),
          offset_point(g.anchor_y_norm, g.delta_y_norm, g.sensitivity), true};
}
NormalisedTouch touch_of(const AimedSkill& g) {
  const float ax = clamp_keep_nan(g.aim_dx, -1.0f, 1.0f);
  const float ay = clamp_keep_nan(g.aim_dy, -1.0f, 1.0f);
  return {offset_point(g.origin_x_norm, ax, g.range_norm),
          offset_point(g.origin_y_norm, ay, g.range_norm), g.active};
}

std::uint32_t jittered(std::uint32_t v, std::int32_t offset, std::uint32_t size) {
  const std::int64_t last = size == 0 ? 0 : static_cast<std::int64_t>(size) - 1;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(v) + offset, 0, last));
}

template <class F>
std::string plain_number_text(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest digits that read back as the value, then laid out without an exponent
  // (zeros padded, not the exact binary expansion).
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  const std::string_view exp_text = sci.substr(e + 1);
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else if (point >= n) {
    out.append(digits).append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point)).push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string plain_float_text(float value) { return plain_number_text(value); }

std::string plain_double_text(double value) { return plain_number_text(value); }

CoreResult<void> validate_normalized(const InputDomainEvent& event) {
  return std::visit([](const auto& g) { return checks_of(g); }, event.gesture);
}

TouchSlotCommand project_to_resolution(const InputDomainEvent& event, std::uint32_t width,
                                       std::uint32_t height) {
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const NormalisedTouch t = std::visit([](const auto& g) { return touch_of(g); }, event.gesture);
  const float px = clamp_keep_nan(t.x, 0.0f, 1.0f);
  const float py = clamp_keep_nan(t.y, 0.0f, 1.0f);
  const float x = px * w;
  const float y = py * h;
  TouchSlotCommand out;
  out.slot = event.slot();
  out.tracking_id = t.touching ? static_cast<std::int32_t>(out.slot) : -1;
  out.x = to_pixel(x);
  out.y = to_pixel(y);
  out.pressure = t.touching ? kTouchPressure : 0;
  return out;
}

TouchSlotCommand project_to_resolution_with_jitter(const InputDomainEvent& event,
                                                   std::uint32_t width, std::uint32_t height,
                                                   const JitterConfig* jitter, JitterRng& rng) {
  TouchSlotCommand out = project_to_resolution(event, width, height);
  const auto* tap = std::get_if<Tap>(&event.gesture);
  if (jitter == nullptr || jitter->max_offset_px == 0 || tap == nullptr || !tap->pressed) return out;
  const std::int32_t dx = rng.offset(jitter->max_offset_px);
  const std::int32_t dy = rng.offset(jitter->max_offset_px);
  out.x = jittered(out.x, dx, width);
  out.y = jittered(out.y, dy, height);
  return out;
}

std::int32_t JitterRng::offset(std::uint32_t max) {
  if (max == 0) return 0;
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  const std::uint64_t product = state * 0x2545F4914F6CDD1DULL;
  const std::uint64_t span = 2 * static_cast<std::uint64_t>(max) + 1;
  return static_cast<std::int32_t>(static_cast<std::int64_t>(product % span) - static_cast<std::int64_t>(max));
}

std::pair<std::uint32_t, std::uint32_t> scale_touch_coordinate(std::uint32_t x, std::uint32_t y,
                                                               std::uint32_t from_width,
                                                               std::uint32_t from_height,
                                                               std::uint32_t to_width,
                                                               std::uint32_t to_height) {
  if (from_width == 0 || from_height == 0 || (from_width == to_width && from_height == to_height)) {
    return {x, y};
  }
  auto scale = [](std::uint32_t v, std::uint32_t from, std::uint32_t to) {
    const double ratio = static_cast<double>(v) / static_cast<double>(from);
    const double scaled = std::round(ratio * static_cast<double>(to));
    return static_cast<std::uint32_t>(std::clamp(scaled, 0.0, static_cast<double>(to)));
  };
  return {scale(x, from_width, to_width), scale(y, from_height, to_height)};
}

}  // namespace tavo::core
