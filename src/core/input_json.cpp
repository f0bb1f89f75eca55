#include "core/input_json.hpp"

#include <array>
#include <optional>
#include <variant>

#include "json/internally_tagged.hpp"

namespace tavo::json {
namespace {

using Gesture = decltype(core::InputDomainEvent::gesture);

constexpr std::array<std::string_view, std::variant_size_v<Gesture>> kKinds = {
    "tap", "rapid_tap", "auto_click", "joystick", "swipe", "camera_look", "aimed_skill"};
constexpr std::array<std::string_view, std::variant_size_v<Gesture>> kVariantNames = {
    "InputDomainEvent::Tap",    "InputDomainEvent::RapidTap",   "InputDomainEvent::AutoClick",
    "InputDomainEvent::Joystick", "InputDomainEvent::Swipe",    "InputDomainEvent::CameraLook",
    "InputDomainEvent::AimedSkill"};
constexpr InternallyTagged kFamily{"kind", "internally tagged enum InputDomainEvent", kKinds};

RecordStyle variant_style(std::size_t index) { return {"struct variant ", kVariantNames[index], true}; }

/// Reads the gesture `index` of the tagged value `v` into `out`.
template <std::size_t I = 0>
bool read_gesture(std::size_t index, ValueRef v, core::InputDomainEvent& out, std::string& error) {
  if constexpr (I < std::variant_size_v<Gesture>) {
    if (index != I) return read_gesture<I + 1>(index, v, out, error);
    std::variant_alternative_t<I, Gesture> gesture{};
    if (!read_tagged_variant(v, gesture, variant_style(I), error)) return false;
    out.gesture = gesture;
    return true;
  } else {
    return false;
  }
}

}  // namespace

TAVO_DEFINE_RECORD_READER(core::TouchSlotCommand)
TAVO_DEFINE_RECORD_READER(core::JitterConfig)

bool Reader<core::InputDomainEvent, void>::text(TextCursor& cur, core::InputDomainEvent& out) {
  return read_tagged_text(cur, kFamily, out);
}

bool Reader<core::InputDomainEvent, void>::tree(ValueRef v, core::InputDomainEvent& out,
                                                std::string& error) {
  std::size_t index = 0;
  if (!find_internal_tag(v, kFamily, index, error)) return false;
  return read_gesture(index, v, out, error);
}

void ValueWriter<core::InputDomainEvent>::text(std::string& out, const core::InputDomainEvent& event) {
  const std::size_t start = out.size();
  std::visit([&](const auto& gesture) { write_record_text(out, gesture); }, event.gesture);
  insert_tag_text(out, start, kFamily.tag_key, core::gesture_kind(event));
}

boost::json::value ValueWriter<core::InputDomainEvent>::tree(const core::InputDomainEvent& event) {
  boost::json::value out = std::visit([](const auto& gesture) { return boost::json::value(write_record(gesture)); },
                                      event.gesture);
  const std::string_view kind = core::gesture_kind(event);
  out.as_object().emplace(kFamily.tag_key, boost::json::string_view(kind.data(), kind.size()));
  sort_keys(out);
  return out;
}

}  // namespace tavo::json

namespace tavo::core {

std::string_view gesture_kind(const InputDomainEvent& event) {
  return tavo::json::kKinds[event.gesture.index()];
}

}  // namespace tavo::core
