#pragma once
// User input from controller to host (types 0x01 to 0x07 and 0x0A), one packet per
// input, and the host's acknowledgement of each (type 0x09).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "json/fields.hpp"
#include "proto/wire/packet.hpp"

namespace tavo::proto::wire {

/// One touch contact of the input model.
struct TouchSlotCommand {
  std::uint32_t slot = 0;  // the packet carries values up to 255
  std::int32_t tracking_id = 0;  // -1 once the contact is lifted
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint16_t pressure = 0;  // 0 = no contact

  friend bool operator==(const TouchSlotCommand&, const TouchSlotCommand&) = default;
};

enum class NavActionCode : std::uint8_t {
  Back = 1,
  Home = 2,
  Recents = 3,
  VolUp = 4,
  VolDown = 5,
  Rotate = 6,
  Wake = 7,
  Lock = 8,
};

/// The name by which the front-end asks for `action` ("back", "vol_up", ...).
std::string_view nav_action_name(NavActionCode action);
/// The action of an exact name, or none.
std::optional<NavActionCode> nav_action_from_name(std::string_view name);

struct TrpInputPacket {
  static constexpr std::size_t kMaxSlots = 32;
  static constexpr std::size_t kMaxTextBytes = 65535;

  struct Multitouch {
    std::vector<TouchSlotCommand> slots;  // at most 32
    bool normalized = false;
    friend bool operator==(const Multitouch&, const Multitouch&) = default;
  };
  struct HidKey {
    std::uint16_t usb_hid_usage = 0;
    std::uint8_t modifiers = 0;  // bit n: usage 0xE0 + n held
    std::uint8_t lock_flags = 0;
    bool pressed = false;
    friend bool operator==(const HidKey&, const HidKey&) = default;
  };
  struct Nav {
    NavActionCode action = NavActionCode::Back;
    friend bool operator==(const Nav&, const Nav&) = default;
  };
  struct Text {
    std::string text;  // UTF-8, at most 65,535 bytes per packet
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Gamepad {
    std::uint32_t buttons = 0;
    std::int16_t lx = 0;
    std::int16_t ly = 0;
    std::int16_t rx = 0;
    std::int16_t ry = 0;
    std::uint16_t lt = 0;
    std::uint16_t rt = 0;
    friend bool operator==(const Gamepad&, const Gamepad&) = default;
  };
  struct Pointer {
    std::int32_t x_or_dx = 0;
    std::int32_t y_or_dy = 0;
    std::uint8_t buttons = 0;  // nonzero: a button is down
    bool relative = false;
    friend bool operator==(const Pointer&, const Pointer&) = default;
  };
  struct Wheel {
    float dx = 0;
    float dy = 0;
    bool line_units = false;
    friend bool operator==(const Wheel&, const Wheel&) = default;
  };
  struct ReleaseHeld {
    friend bool operator==(const ReleaseHeld&, const ReleaseHeld&) = default;
  };

  using Value = std::variant<Multitouch, HidKey, Nav, Text, Gamepad, Pointer, Wheel, ReleaseHeld>;
  Value value;

  friend bool operator==(const TrpInputPacket&, const TrpInputPacket&) = default;

  /// Bytes `encode` writes for `packet` when it is valid.
  static std::size_t encoded_size(const TrpInputPacket& packet);

  /// Writes `packet` into `out` and returns its size. Refuses, writing nothing, what its
  /// decoder would refuse (more than 32 slots, a slot above 255, text over 65,535 bytes or
  /// not UTF-8) and an `out` smaller than `encoded_size`. An empty text encodes; senders
  /// skip it.
  static WireResult<std::size_t> encode(const TrpInputPacket& packet, MutableBytes out);

  /// Reads one input packet; `Text` and `Multitouch` own copies of what they carry.
  static WireResult<TrpInputPacket> decode(Bytes packet);
};

/// The longest leading piece of valid UTF-8 `text` that fits one text commit: at most
/// 65,535 bytes and never ending inside a character. A sender repeats on the rest.
std::string_view text_commit_chunk(std::string_view text);

enum class InputAckStatus : std::uint8_t {
  Applied = 1,
  Paused = 2,
  Rejected = 3,
  NotDelivered = 4,  // taken but not performed (a host that performs no input)
};

struct InputAckPacket {
  static constexpr std::size_t kSize = 8;

  std::uint32_t input_seq = 0;  // from 1; after 4,294,967,295 wraps to 1
  InputAckStatus status = InputAckStatus::Applied;
  std::uint16_t handle_time = 0;  // units of 100 microseconds

  static std::array<std::uint8_t, kSize> encode(const InputAckPacket& ack);
  static WireResult<InputAckPacket> decode(Bytes packet);

  friend bool operator==(const InputAckPacket&, const InputAckPacket&) = default;
};

}  // namespace tavo::proto::wire

namespace tavo::json {

// The touch slots of the front-end's multitouch command: all five keys required.
template <>
inline constexpr auto record_fields<proto::wire::TouchSlotCommand> = FieldTable{
    required("slot", &proto::wire::TouchSlotCommand::slot),
    required("tracking_id", &proto::wire::TouchSlotCommand::tracking_id),
    required("x", &proto::wire::TouchSlotCommand::x),
    required("y", &proto::wire::TouchSlotCommand::y),
    required("pressure", &proto::wire::TouchSlotCommand::pressure),
};
template <>
inline constexpr std::string_view record_name<proto::wire::TouchSlotCommand> = "TouchSlotCommand";

}  // namespace tavo::json
