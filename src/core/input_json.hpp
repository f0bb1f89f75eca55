#pragma once
// The JSON forms of the input model, through the project's JSON engine.
// - InputDomainEvent: one object tagged by "kind" ({"kind":"tap","slot":0,"x_norm":0.5,
//   "y_norm":0.25,"pressed":true}), written with "kind" first and then every field of the
//   gesture in order; read with the keys in any order, unknown keys skipped, a repeated
//   key refused, every field required; also read from an array of the tag and the
//   gesture's fields (["tap",0,0.5,0.25,true]).
// - TouchSlotCommand and JitterConfig: plain records (object or array of the values).

#include <string>
#include <string_view>
#include <tuple>

#include "core/input.hpp"
#include "json/fields.hpp"
#include "json/read_record.hpp"
#include "json/writer.hpp"

namespace tavo::json {

template <>
inline constexpr auto record_fields<core::Tap> = FieldTable{
    required("slot", &core::Tap::slot),
    required("x_norm", &core::Tap::x_norm),
    required("y_norm", &core::Tap::y_norm),
    required("pressed", &core::Tap::pressed),
};
template <>
inline constexpr auto record_fields<core::RapidTap> = FieldTable{
    required("slot", &core::RapidTap::slot),
    required("x_norm", &core::RapidTap::x_norm),
    required("y_norm", &core::RapidTap::y_norm),
    required("rate_hz", &core::RapidTap::rate_hz),
};
template <>
inline constexpr auto record_fields<core::AutoClick> = FieldTable{
    required("slot", &core::AutoClick::slot),
    required("x_norm", &core::AutoClick::x_norm),
    required("y_norm", &core::AutoClick::y_norm),
    required("interval_ms", &core::AutoClick::interval_ms),
};
template <>
inline constexpr auto record_fields<core::Joystick> = FieldTable{
    required("slot", &core::Joystick::slot),
    required("center_x_norm", &core::Joystick::center_x_norm),
    required("center_y_norm", &core::Joystick::center_y_norm),
    required("radius_norm", &core::Joystick::radius_norm),
    required("dx", &core::Joystick::dx),
    required("dy", &core::Joystick::dy),
};
template <>
inline constexpr auto record_fields<core::Swipe> = FieldTable{
    required("slot", &core::Swipe::slot),
    required("start_x_norm", &core::Swipe::start_x_norm),
    required("start_y_norm", &core::Swipe::start_y_norm),
    required("end_x_norm", &core::Swipe::end_x_norm),
    required("end_y_norm", &core::Swipe::end_y_norm),
    required("duration_ms", &core::Swipe::duration_ms),
};
template <>
inline constexpr auto record_fields<core::CameraLook> = FieldTable{
    required("slot", &core::CameraLook::slot),
    required("anchor_x_norm", &core::CameraLook::anchor_x_norm),
    required("anchor_y_norm", &core::CameraLook::anchor_y_norm),
    required("sensitivity", &core::CameraLook::sensitivity),
    required("delta_x_norm", &core::CameraLook::delta_x_norm),
    required("delta_y_norm", &core::CameraLook::delta_y_norm),
};
template <>
inline constexpr auto record_fields<core::AimedSkill> = FieldTable{
    required("slot", &core::AimedSkill::slot),
    required("origin_x_norm", &core::AimedSkill::origin_x_norm),
    required("origin_y_norm", &core::AimedSkill::origin_y_norm),
    required("range_norm", &core::AimedSkill::range_norm),
    required("aim_dx", &core::AimedSkill::aim_dx),
    required("aim_dy", &core::AimedSkill::aim_dy),
    required("active", &core::AimedSkill::active),
};

template <>
inline constexpr auto record_fields<core::TouchSlotCommand> = FieldTable{
    required("slot", &core::TouchSlotCommand::slot),
    required("tracking_id", &core::TouchSlotCommand::tracking_id),
    required("x", &core::TouchSlotCommand::x),
    required("y", &core::TouchSlotCommand::y),
    required("pressure", &core::TouchSlotCommand::pressure),
};
template <>
inline constexpr std::string_view record_name<core::TouchSlotCommand> = "TouchSlotCommand";
TAVO_DECLARE_RECORD_READER(core::TouchSlotCommand);

template <>
inline constexpr auto record_fields<core::JitterConfig> = FieldTable{
    required("max_offset_px", &core::JitterConfig::max_offset_px),
};
template <>
inline constexpr std::string_view record_name<core::JitterConfig> = "JitterConfig";
TAVO_DECLARE_RECORD_READER(core::JitterConfig);

/// The tagged form of a gesture; failures name "internally tagged enum InputDomainEvent"
/// or the gesture ("struct variant InputDomainEvent::Tap with 4 elements").
template <>
struct Reader<core::InputDomainEvent, void> {
  static bool text(TextCursor& cur, core::InputDomainEvent& out);
  static bool tree(ValueRef v, core::InputDomainEvent& out, std::string& error);
};

template <>
struct ValueWriter<core::InputDomainEvent> {
  static void text(std::string& out, const core::InputDomainEvent& event);
  static boost::json::value tree(const core::InputDomainEvent& event);
};

}  // namespace tavo::json

namespace tavo::core {

/// The tag ("kind") of the event's gesture: "tap", "rapid_tap", ...
std::string_view gesture_kind(const InputDomainEvent& event);

}  // namespace tavo::core
