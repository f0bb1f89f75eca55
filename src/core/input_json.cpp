#include "core/input_json.hpp"

#include <array>
#include <optional>
#include <variant>

#include "json/value_tree.hpp"

namespace tavo::json {
namespace {

using Gesture = decltype(core::InputDomainEvent::gesture);

constexpr std::array<std::string_view, std::variant_size_v<Gesture>> kKinds = {
    "tap", "rapid_tap", "auto_click", "joystick", "swipe", "camera_look", "aimed_skill"};
constexpr std::array<std::string_view, std::variant_size_v<Gesture>> kVariantNames = {
    "InputDomainEvent::Tap",    "InputDomainEvent::RapidTap",   "InputDomainEvent::AutoClick",
    "InputDomainEvent::Joystick", "InputDomainEvent::Swipe",    "InputDomainEvent::CameraLook",
    "InputDomainEvent::AimedSkill"};
constexpr std::string_view kTagKey = "kind";
constexpr std::string_view kExpecting = "internally tagged enum InputDomainEvent";

RecordStyle variant_style(std::size_t index) { return {"struct variant ", kVariantNames[index], true}; }

/// The gesture index the tag value names; false with the message otherwise.
bool read_tag(ValueRef tag, std::size_t& index, std::string& error) {
  if (tag.kind() != ValueKind::string) {
    error = invalid_type(tag.unexpected(), "variant identifier");
    return false;
  }
  for (std::size_t k = 0; k < kKinds.size(); ++k) {
    if (kKinds[k] == tag.string()) {
      index = k;
      return true;
    }
  }
  error = unknown_variant(tag.string(), kKinds);
  return false;
}

/// Reads the gesture `index` with `read(gesture, style)` into `out`.
template <std::size_t I = 0, class Read>
bool read_gesture(std::size_t index, Read&& read, core::InputDomainEvent& out) {
  if constexpr (I < std::variant_size_v<Gesture>) {
    if (index != I) return read_gesture<I + 1>(index, read, out);
    std::variant_alternative_t<I, Gesture> gesture{};
    if (!read(gesture, variant_style(I))) return false;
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
  // The tag may come last, so the value is buffered whole before the gesture is known;
  // a failure inside it stands where the value ends.
  const int c = cur.peek_ws();
  if (c != '{' && c != '[') {
    if (c < 0) return cur.fail_next(syntax::eof_value);
    return cur.fail_invalid_type(kExpecting);
  }
  ValueTree tree;
  if (!read_value_tree(cur, tree)) return false;
  std::string error;
  if (!Reader::tree(tree.root(), out, error)) return cur.fail_here(std::move(error));
  return true;
}

bool Reader<core::InputDomainEvent, void>::tree(ValueRef v, core::InputDomainEvent& out,
                                                std::string& error) {
  std::size_t index = 0;
  if (v.kind() == ValueKind::object) {
    bool tagged = false;
    ValueRef key = v.first();
    for (std::uint32_t k = 0; k < v.count(); ++k) {
      const ValueRef value = key.next();
      if (key.string() == kTagKey) {
        if (tagged) return detail::fail_tree(error, duplicate_field(kTagKey));
        if (!read_tag(value, index, error)) return false;
        tagged = true;
      }
      key = value.next();
    }
    if (!tagged) return detail::fail_tree(error, missing_field(kTagKey));
    // The tag is one more key that the gesture's own reader skips.
    return read_gesture(index, [&](auto& gesture, const RecordStyle& style) {
      return read_record(v, gesture, style, error);
    }, out);
  }
  if (v.kind() == ValueKind::array) {
    if (v.count() == 0) return detail::fail_tree(error, missing_field(kTagKey));
    if (!read_tag(v.first(), index, error)) return false;
    return read_gesture(index, [&](auto& gesture, const RecordStyle& style) {
      return read_record_elements(v, v.first().next(), v.count() - 1, gesture, style, error);
    }, out);
  }
  return detail::fail_tree(error, invalid_type(v.unexpected(), kExpecting));
}

void ValueWriter<core::InputDomainEvent>::text(std::string& out, const core::InputDomainEvent& event) {
  const std::size_t start = out.size();
  std::visit([&](const auto& gesture) { write_record_text(out, gesture); }, event.gesture);
  // {"slot":... becomes {"kind":"tap","slot":...
  std::string tag = "\"kind\":";
  append_json_string(tag, core::gesture_kind(event));
  tag.push_back(',');
  out.insert(start + 1, tag);
}

boost::json::value ValueWriter<core::InputDomainEvent>::tree(const core::InputDomainEvent& event) {
  boost::json::value out = std::visit([](const auto& gesture) { return boost::json::value(write_record(gesture)); },
                                      event.gesture);
  const std::string_view kind = core::gesture_kind(event);
  out.as_object().emplace(kTagKey, boost::json::string_view(kind.data(), kind.size()));
  sort_keys(out);
  return out;
}

}  // namespace tavo::json

namespace tavo::core {

std::string_view gesture_kind(const InputDomainEvent& event) {
  return tavo::json::kKinds[event.gesture.index()];
}

}  // namespace tavo::core
