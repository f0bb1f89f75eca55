#include "core/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "json/read_record.hpp"

namespace tavo::core {

CoreResult<std::uint32_t> RuntimePolicy::validate_override(std::uint32_t fps) {
  if (fps >= kMinFrameCap && fps <= kMaxFrameCap) return fps;
  return fail(TavoError::invalid_config(
      fmt::format("background frame cap must be within {}..={} fps, got {}", kMinFrameCap, kMaxFrameCap, fps)));
}

std::optional<std::uint32_t> RuntimePolicy::frame_cap(FocusState focus, bool is_primary,
                                                      std::optional<std::uint32_t> override_fps) const {
  if (is_primary || focus == FocusState::foreground) return std::nullopt;
  if (!override_fps) return background_frame_cap;
  return BackgroundFrameCap::make(*override_fps).fps;
}

BackgroundFrameCap BackgroundFrameCap::make(std::uint32_t fps) {
  return BackgroundFrameCap{std::clamp(fps, kMinFrameCap, kMaxFrameCap)};
}

std::chrono::milliseconds BackgroundFrameCap::min_interval() const {
  if (fps <= 1) return std::chrono::seconds(1);
  return std::chrono::milliseconds(std::max<std::uint32_t>(1000 / fps, 1));
}

bool FrameGate::due(std::string_view key, bool throttled, std::uint32_t fps) {
  return due_at(key, throttled, fps, Clock::now());
}

bool FrameGate::due_at(std::string_view key, bool throttled, std::uint32_t fps, Clock::time_point now) {
  // The interval needs no lock.
  const auto interval = BackgroundFrameCap::make(fps).min_interval();
  std::lock_guard lock(mu_);
  auto it = last_.find(key);
  if (!throttled) {
    if (it != last_.end()) last_.erase(it);
    return true;
  }
  if (it == last_.end()) {
    last_.emplace(std::string(key), now);
    return true;
  }
  const auto elapsed = now > it->second ? now - it->second : Clock::duration::zero();
  if (elapsed < interval) return false;
  it->second = now;
  return true;
}

void FrameGate::clear() {
  std::lock_guard lock(mu_);
  last_.clear();
}

}  // namespace tavo::core

namespace tavo::json {
namespace {

struct FpsField {
  std::uint32_t fps = 0;
};

}  // namespace

template <>
inline constexpr auto record_fields<FpsField> = FieldTable{required("fps", &FpsField::fps)};

TAVO_DEFINE_RECORD_READER(core::RuntimePolicy)

bool Reader<core::BackgroundFrameCap, void>::text(TextCursor& cur, core::BackgroundFrameCap& out) {
  FpsField f;
  if (!read_record(cur, f, RecordStyle{"struct ", "BackgroundFrameCap", true})) return false;
  out = core::BackgroundFrameCap::make(f.fps);
  return true;
}

bool Reader<core::BackgroundFrameCap, void>::tree(ValueRef v, core::BackgroundFrameCap& out, std::string& error) {
  FpsField f;
  if (!read_record(v, f, RecordStyle{"struct ", "BackgroundFrameCap", true}, error)) return false;
  out = core::BackgroundFrameCap::make(f.fps);
  return true;
}

}  // namespace tavo::json
