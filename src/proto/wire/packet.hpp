#pragma once
// Rules every binary packet shares: byte 0 is the type, integers are little-endian, no
// length prefix (the transport delivers each packet whole). Decoders read only the bytes
// they are given, ignore trailing bytes and fail with the invalid-wire-packet error;
// decoded payloads are views into the given bytes. Encoders write into the caller's
// buffer: fixed-size packets come back as std::array, variable ones are written into a
// span and report how many bytes they used.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "proto/records/trp_error.hpp"

namespace tavo::proto::wire {

using records::TrpError;

template <class T>
using WireResult = std::expected<T, TrpError>;

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

/// Packet types; a receiver ignores a packet whose type it does not handle.
enum class PacketType : std::uint8_t {
  InputMultitouch = 0x01,
  InputHidKey = 0x02,
  InputNav = 0x03,
  InputText = 0x04,
  InputGamepad = 0x05,
  InputPointer = 0x06,
  InputWheel = 0x07,
  CursorShape = 0x08,
  InputAck = 0x09,
  InputReleaseHeld = 0x0A,
  VideoFrame = 0x10,
  VideoFrameAck = 0x11,
  QosTelemetry = 0x12,
  AudioFrame = 0x13,
  TermData = 0x20,
  TermResize = 0x21,
  TermAck = 0x22,
  TermSignal = 0x23,
  TunnelData = 0x30,
  TunnelAck = 0x31,
  TunnelClose = 0x32,
};

/// The most data one terminal or tunnel data packet carries; larger data goes in
/// several packets.
inline constexpr std::size_t kMaxDataChunk = 32768;

constexpr std::uint8_t type_byte(PacketType type) { return static_cast<std::uint8_t>(type); }

/// Whether `packet` holds at least `size` bytes and starts with `type`.
constexpr bool has_type(Bytes packet, std::size_t size, PacketType type) {
  return packet.size() >= size && packet[0] == type_byte(type);
}

/// The invalid-wire-packet error as an unexpected value.
inline std::unexpected<TrpError> wire_error(std::string detail) {
  return std::unexpected(TrpError::invalid_wire_packet(std::move(detail)));
}

/// The error of an encoder whose output span is too small.
std::unexpected<TrpError> buffer_too_small(std::size_t needed, std::size_t available);

/// Writes `header` then `data` into `out` for a data packet of at most kMaxDataChunk data
/// bytes, and returns the size; `what` names the packet in the refusal of longer data.
WireResult<std::size_t> write_data_packet(Bytes header, Bytes data, MutableBytes out,
                                          std::string_view what);

/// `prefix` followed by `value` in decimal.
std::string with_number(std::string_view prefix, std::uint64_t value);

}  // namespace tavo::proto::wire
