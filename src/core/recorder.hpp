#pragma once
// Recorded macros: timed sequences of normalised input events, captured by the event
// recorder while the user plays, kept and shared as automation scripts (pretty JSON),
// checked on import, compacted and chained. Recording is gated by the user's
// acknowledgement of the one-time compliance notice about the games' terms of service, and
// scripts carry that acknowledgement: one without it is refused on import.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/input.hpp"
#include "core/input_json.hpp"

namespace tavo::core {

struct RecordedEvent {
  std::uint64_t offset_ms = 0;  // from the start of the recording
  InputDomainEvent event;
  friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
};

enum class RecordingStepMode : std::uint8_t { precision, realtime };

struct AutomationScript {
  static constexpr std::uint32_t kSchemaVersion = 1;
  std::uint32_t schema_version = kSchemaVersion;
  std::string name;
  std::array<std::uint32_t, 2> source_resolution{};  // width, height of the recorded screen
  bool loop_playback = false;
  bool tos_acknowledged = false;
  RecordingStepMode step_mode = RecordingStepMode::precision;
  bool sync_enabled = false;
  std::vector<std::string> segments;  // the scripts a composed script was built from
  std::vector<RecordedEvent> events;  // in time order

  /// The offset of the last event; 0 without events.
  std::uint64_t duration_ms() const;

  /// Pretty JSON: two-space indentation, keys in declared order, no final newline.
  std::string to_json() const;
  /// Automation error "Failed to deserialize AutomationScript: ..." on a bad text.
  static CoreResult<AutomationScript> from_json(std::string_view text);

  /// Writes the script to `path` (parent folders created, replaced atomically); not validated.
  CoreResult<void> export_to_file(const std::filesystem::path& path) const;
  /// Reads a script file, then checks it with validate_for_import.
  static CoreResult<AutomationScript> import_from_file(const std::filesystem::path& path);
  /// Every "*.json" file of `folder` (any letter case), in path order, with its import
  /// result; an unreadable folder gives an empty list.
  static std::vector<std::pair<std::filesystem::path, CoreResult<AutomationScript>>> import_from_dir(
      const std::filesystem::path& folder);

  /// Schema version 1, acknowledged, not empty, offsets never going back, valid gestures;
  /// every message begins with the script's name.
  CoreResult<void> validate_for_import() const;

  /// A raw stream reduced: repeated presses of a held slot and releases of a free one
  /// dropped (a release far from its press gets a press at its own point first), small
  /// joystick moves dropped; then sorted by offset, stably.
  static std::vector<RecordedEvent> compact_to_precision(std::span<const RecordedEvent> events);

  /// The scripts chained, each starting where the one before ends; all must pass
  /// validate_for_import.
  static CoreResult<AutomationScript> compose(std::span<const AutomationScript> scripts);

  friend bool operator==(const AutomationScript&, const AutomationScript&) = default;
};

/// Captures events into a ring of at most `max_events` (the oldest dropped when full).
class EventRecorder {
 public:
  static constexpr std::size_t kDefaultMaxEvents = 8192;

  EventRecorder(std::uint32_t width, std::uint32_t height)
      : EventRecorder(width, height, kDefaultMaxEvents) {}
  /// `max_events` of 0 keeps one event.
  static EventRecorder with_capacity(std::uint32_t width, std::uint32_t height, std::size_t max_events) {
    return EventRecorder(width, height, max_events);
  }

  /// Fails unless the compliance notice was acknowledged; otherwise starts an empty recording.
  CoreResult<void> start_recording();
  /// Appends the event; fails when not recording. Offsets are taken as given.
  CoreResult<void> record(std::uint64_t offset_ms, const InputDomainEvent& event);
  void stop_recording() { recording_ = false; }

  /// The user's acknowledgement of the compliance notice, as the settings keep it.
  void set_acknowledged(bool acknowledged) { acknowledged_ = acknowledged; }
  bool acknowledged() const { return acknowledged_; }
  bool recording() const { return recording_; }
  std::size_t max_events() const { return max_events_; }
  std::array<std::uint32_t, 2> source_resolution() const { return resolution_; }
  /// The recording, oldest first.
  const std::deque<RecordedEvent>& events() const { return events_; }

 private:
  EventRecorder(std::uint32_t width, std::uint32_t height, std::size_t max_events)
      : max_events_(max_events == 0 ? 1 : max_events), resolution_{width, height} {}

  std::deque<RecordedEvent> events_;
  std::size_t max_events_;
  std::array<std::uint32_t, 2> resolution_;
  bool recording_ = false;
  bool acknowledged_ = false;
};

}  // namespace tavo::core

namespace tavo::json {

template <>
inline constexpr auto record_fields<core::RecordedEvent> = FieldTable{
    required("offset_ms", &core::RecordedEvent::offset_ms),
    required("event", &core::RecordedEvent::event),
};
template <>
inline constexpr std::string_view record_name<core::RecordedEvent> = "RecordedEvent";
TAVO_DECLARE_RECORD_READER(core::RecordedEvent);

template <>
inline constexpr auto enum_names<core::RecordingStepMode> = std::array{
    EnumName<core::RecordingStepMode>{core::RecordingStepMode::precision, "precision"},
    EnumName<core::RecordingStepMode>{core::RecordingStepMode::realtime, "realtime"},
};

template <>
inline constexpr auto record_fields<core::AutomationScript> = FieldTable{
    required("schema_version", &core::AutomationScript::schema_version),
    required("name", &core::AutomationScript::name),
    required("source_resolution", &core::AutomationScript::source_resolution),
    required("loop_playback", &core::AutomationScript::loop_playback),
    defaulted("tos_acknowledged", &core::AutomationScript::tos_acknowledged),
    defaulted("step_mode", &core::AutomationScript::step_mode, core::RecordingStepMode::precision),
    defaulted("sync_enabled", &core::AutomationScript::sync_enabled),
    defaulted("segments", &core::AutomationScript::segments),
    required("events", &core::AutomationScript::events),
};
template <>
inline constexpr std::string_view record_name<core::AutomationScript> = "AutomationScript";
TAVO_DECLARE_RECORD_READER(core::AutomationScript);

}  // namespace tavo::json
