// Distances between normalised points are single-precision operations, each rounded on
// its own (never fused).
#pragma STDC FP_CONTRACT OFF

#include "core/recorder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include "base/utf8.hpp"
#include "core/files.hpp"
#include "core/saturating.hpp"

namespace tavo::json {
TAVO_DEFINE_RECORD_READER(core::RecordedEvent)
TAVO_DEFINE_RECORD_READER(core::AutomationScript)
}  // namespace tavo::json

namespace tavo::core {
namespace {

namespace fs = std::filesystem;

// A recorder keeps at most 8,192 events; scripts composed of many stay far below this.
constexpr std::size_t kMaxScriptBytes = 64u << 20;
constexpr float kReleaseDriftLimit = 0.03f;
constexpr std::uint64_t kSyntheticPressLeadMs = 12;
constexpr float kJoystickStep = 0.12f;

float distance(float ax, float ay, float bx, float by) {
  const float dx = ax - bx;
  const float dy = ay - by;
  const float dx2 = dx * dx;
  const float dy2 = dy * dy;
  const float sum = dx2 + dy2;
  return std::sqrt(sum);
}

bool sorted_by_offset(const RecordedEvent& a, const RecordedEvent& b) { return a.offset_ms < b.offset_ms; }

struct SlotState {
  bool pressed = false;
  std::optional<std::pair<float, float>> press_at;
};

}  // namespace

std::uint64_t AutomationScript::duration_ms() const {
  return events.empty() ? 0 : events.back().offset_ms;
}

std::string AutomationScript::to_json() const { return tavo::json::write_record_text_indented(*this); }

CoreResult<AutomationScript> AutomationScript::from_json(std::string_view text) {
  auto script = tavo::json::read_json<AutomationScript>(text);
  if (!script) return fail(TavoError::automation("Failed to deserialize AutomationScript: " + script.error()));
  return std::move(*script);
}

CoreResult<void> AutomationScript::export_to_file(const fs::path& path) const {
  return write_text_file(path, to_json());
}

CoreResult<AutomationScript> AutomationScript::import_from_file(const fs::path& path) {
  TRY(const std::string text, read_text_file(path, kMaxScriptBytes));
  TRY(AutomationScript script, from_json(text));
  TRY_VOID(script.validate_for_import());
  return script;
}

std::vector<std::pair<fs::path, CoreResult<AutomationScript>>> AutomationScript::import_from_dir(
    const fs::path& folder) {
  std::vector<std::pair<fs::path, CoreResult<AutomationScript>>> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (ascii_lower(it->path().extension().string()) == ".json") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  out.reserve(files.size());
  for (fs::path& file : files) {
    auto script = import_from_file(file);
    out.emplace_back(std::move(file), std::move(script));
  }
  return out;
}

CoreResult<void> AutomationScript::validate_for_import() const {
  if (schema_version != kSchemaVersion) {
    return fail(TavoError::automation(fmt::format("script '{}' has unsupported schema_version {} (expected {})",
                                                  name, schema_version, kSchemaVersion)));
  }
  if (!tos_acknowledged) {
    return fail(TavoError::automation(fmt::format(
        "script '{}' is not marked as ToS-acknowledged; re-record it after acknowledging the compliance notice",
        name)));
  }
  if (events.empty()) return fail(TavoError::automation(fmt::format("script '{}' contains no events", name)));
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const RecordedEvent& e = events[i];
    if (e.offset_ms < previous) {
      return fail(TavoError::automation(fmt::format("script '{}' event #{} goes backwards in time ({} < {})", name,
                                                    i, e.offset_ms, previous)));
    }
    if (auto valid = validate_normalized(e.event); !valid) {
      return fail(TavoError::automation(fmt::format("script '{}' event #{}: {}", name, i, valid.error().text())));
    }
    previous = e.offset_ms;
  }
  return {};
}

std::vector<RecordedEvent> AutomationScript::compact_to_precision(std::span<const RecordedEvent> events) {
  std::vector<RecordedEvent> out;
  out.reserve(events.size());
  std::unordered_map<std::uint32_t, SlotState> slots;
  for (const RecordedEvent& e : events) {
    if (const auto* tap = std::get_if<Tap>(&e.event.gesture)) {
      SlotState& slot = slots[tap->slot];
      if (tap->pressed) {
        if (slot.pressed) continue;  // a repeated press while held
        slot.pressed = true;
        slot.press_at = std::pair{tap->x_norm, tap->y_norm};
        out.push_back(e);
      } else {
        if (!slot.pressed) continue;  // a release of a slot that is not held
        if (slot.press_at &&
            distance(tap->x_norm, tap->y_norm, slot.press_at->first, slot.press_at->second) > kReleaseDriftLimit) {
          // The finger moved: press again where it was lifted, just before the release.
          const std::uint64_t at = e.offset_ms > kSyntheticPressLeadMs ? e.offset_ms - kSyntheticPressLeadMs : 0;
          out.push_back({at, {Tap{tap->slot, tap->x_norm, tap->y_norm, true}}});
        }
        slot.pressed = false;
        slot.press_at.reset();
        out.push_back(e);
      }
      continue;
    }
    if (const auto* stick = std::get_if<Joystick>(&e.event.gesture)) {
      if ((stick->dx != 0.0f || stick->dy != 0.0f) && !out.empty()) {
        const auto* last = std::get_if<Joystick>(&out.back().event.gesture);
        if (last != nullptr && last->slot == stick->slot &&
            distance(stick->dx, stick->dy, last->dx, last->dy) < kJoystickStep) {
          continue;
        }
      }
    }
    out.push_back(e);
  }
  std::stable_sort(out.begin(), out.end(), sorted_by_offset);
  return out;
}

CoreResult<AutomationScript> AutomationScript::compose(std::span<const AutomationScript> scripts) {
  if (scripts.empty()) return fail(TavoError::automation("compose requires at least one script"));
  for (const AutomationScript& s : scripts) TRY_VOID(s.validate_for_import());
  AutomationScript out;
  out.source_resolution = scripts.front().source_resolution;
  out.tos_acknowledged = true;
  std::uint64_t base = 0;
  std::size_t total = 0;
  for (const AutomationScript& s : scripts) total += s.events.size();
  out.events.reserve(total);
  for (const AutomationScript& s : scripts) {
    for (const RecordedEvent& e : s.events) out.events.push_back({saturating_add(e.offset_ms, base), e.event});
    base = saturating_add(base, s.duration_ms());
    out.segments.push_back(s.name);
    if (s.step_mode == RecordingStepMode::realtime) out.step_mode = RecordingStepMode::realtime;
    out.sync_enabled = out.sync_enabled || s.sync_enabled;
  }
  std::stable_sort(out.events.begin(), out.events.end(), sorted_by_offset);
  for (std::size_t i = 0; i < out.segments.size(); ++i) {
    if (i > 0) out.name += " + ";
    out.name += out.segments[i];
  }
  return out;
}

CoreResult<void> EventRecorder::start_recording() {
  if (!acknowledged_) {
    return fail(TavoError::automation(
        "User must acknowledge the one-time game Terms-of-Service compliance notice before recording macros"));
  }
  events_.clear();
  recording_ = true;
  return {};
}

CoreResult<void> EventRecorder::record(std::uint64_t offset_ms, const InputDomainEvent& event) {
  if (!recording_) return fail(TavoError::automation("EventRecorder is not currently recording"));
  if (events_.size() >= max_events_) events_.pop_front();
  events_.push_back({offset_ms, event});
  return {};
}

}  // namespace tavo::core
