// The readers of key-map profiles, automation scripts, input events and playback settings
// take any text: they never crash, and whatever they accept is written and read back to
// the same value (unless a number too large for a float became infinite, which is written
// as null and refused). Accepted values also go through validation and projection. The
// first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/keymap.hpp"
#include "core/playback.hpp"
#include "core/recorder.hpp"

namespace {

using namespace tavo;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

template <class T, class Read, class Write>
void round_trip(const T& value, Read read, Write write) {
  const std::string text = write(value);
  const auto again = read(text);
  if (again) {
    check(*again == value);
  } else {
    check(text.find("null") != std::string::npos);
  }
}

std::string compact(const auto& value) {
  std::string out;
  tavo::json::write_value_text(out, value);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto profile = tavo::json::read_json<core::KeymapProfile>(text)) {
        round_trip(*profile, [](std::string_view t) { return tavo::json::read_json<core::KeymapProfile>(t); },
                   [](const core::KeymapProfile& p) { return core::to_pretty_json(p); });
        (void)core::validate(*profile);
        (void)core::sanitize_package_name(profile->package_name);
      }
      break;
    case 1:
      if (auto script = core::AutomationScript::from_json(text)) {
        round_trip(*script, [](std::string_view t) { return core::AutomationScript::from_json(t); },
                   [](const core::AutomationScript& s) { return s.to_json(); });
        (void)script->validate_for_import();
        const auto compacted = core::AutomationScript::compact_to_precision(script->events);
        check(compacted.size() <= 2 * script->events.size());
        (void)core::PlaybackScheduler::build_schedule(*script, 1920, 1080, 3);
      }
      break;
    case 2:
      if (auto event = tavo::json::read_json<core::InputDomainEvent>(text)) {
        round_trip(*event, [](std::string_view t) { return tavo::json::read_json<core::InputDomainEvent>(t); },
                   [](const core::InputDomainEvent& e) { return compact(e); });
        (void)core::validate_normalized(*event);
        const auto command = core::project_to_resolution(*event, 1920, 1080);
        check(command.x <= 1920 && command.y <= 1080);
      }
      break;
    case 3:
      if (auto mode = core::read_playback_loop_mode(text)) {
        round_trip(*mode, [](std::string_view t) { return core::read_playback_loop_mode(t); },
                   [](const core::PlaybackLoopMode& m) { return compact(m); });
      }
      break;
    default:
      if (auto options = tavo::json::read_json<core::PlaybackOptions>(text)) {
        round_trip(*options, [](std::string_view t) { return tavo::json::read_json<core::PlaybackOptions>(t); },
                   [](const core::PlaybackOptions& o) { return compact(o); });
        (void)options->validate();
      }
      break;
  }
  return 0;
}
