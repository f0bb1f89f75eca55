#pragma once
// Throttling of instances the user is not looking at: the manager-wide policy (the frame
// rate a background instance may produce), the clamped cap with the shortest interval it
// implies, the per-instance focus, and a thread-safe gate that says per key whether the
// next frame offered is due.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.hpp"
#include "json/fields.hpp"

namespace tavo::core {

inline constexpr std::uint32_t kMinFrameCap = 1;
inline constexpr std::uint32_t kMaxFrameCap = 144;

/// Whether an instance is in the foreground (the default) or the background.
enum class FocusState : std::uint8_t { foreground, background };

struct RuntimePolicy {
  std::uint32_t background_frame_cap = 15;  // frames per second of a background instance

  /// `fps` when within 1..=144; InvalidConfig "background frame cap must be within 1..=144
  /// fps, got N" otherwise.
  static CoreResult<std::uint32_t> validate_override(std::uint32_t fps);
  /// None for a primary or foreground instance; else the override clamped to 1..=144, or
  /// the policy's cap as stored.
  std::optional<std::uint32_t> frame_cap(FocusState focus, bool is_primary,
                                         std::optional<std::uint32_t> override_fps) const;
  friend bool operator==(const RuntimePolicy&, const RuntimePolicy&) = default;
};

/// A frames-per-second value kept within 1..=144.
struct BackgroundFrameCap {
  std::uint32_t fps = kMinFrameCap;

  /// Clamps: 0 becomes 1, above 144 becomes 144.
  static BackgroundFrameCap make(std::uint32_t fps);
  /// 1 s for 1 fps; else 1000 / fps milliseconds (integer division), at least 1 ms.
  std::chrono::milliseconds min_interval() const;
  friend bool operator==(const BackgroundFrameCap&, const BackgroundFrameCap&) = default;
};

/// Per key, the moment the last frame was let through. Shared between threads: one lookup
/// and one update under its lock per frame.
class FrameGate {
 public:
  using Clock = std::chrono::steady_clock;

  /// `due_at` with the monotonic clock read before the lock is taken.
  bool due(std::string_view key, bool throttled, std::uint32_t fps);
  /// Unthrottled: forgets the key and lets the frame through. Throttled: lets it through
  /// when the key has no entry or at least one interval of BackgroundFrameCap::make(fps)
  /// has passed since its last admitted frame (a `now` before it counts as no time), and
  /// then records `now`; a refused frame leaves the entry as it was.
  bool due_at(std::string_view key, bool throttled, std::uint32_t fps, Clock::time_point now);
  /// Forgets every key.
  void clear();

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point, KeyHash, std::equal_to<>> last_;
};

}  // namespace tavo::core

namespace tavo::json {

template <>
inline constexpr std::array<EnumName<core::FocusState>, 2> enum_names<core::FocusState> = {{
    {core::FocusState::foreground, "foreground"},
    {core::FocusState::background, "background"},
}};

template <>
inline constexpr auto record_fields<core::RuntimePolicy> = FieldTable{
    required("background_frame_cap", &core::RuntimePolicy::background_frame_cap),
};
template <>
inline constexpr std::string_view record_name<core::RuntimePolicy> = "RuntimePolicy";
TAVO_DECLARE_RECORD_READER(core::RuntimePolicy);

/// {"fps": N}, clamped to 1..=144 as it is read.
template <>
struct Reader<core::BackgroundFrameCap, void> {
  static bool text(TextCursor& cur, core::BackgroundFrameCap& out);
  static bool tree(ValueRef v, core::BackgroundFrameCap& out, std::string& error);
};

}  // namespace tavo::json
