#pragma once
// Forwarded TCP stream packets: data (0x30), credit (0x31) and close (0x32). A stream is
// named by the 32-bit id agreed when it was opened; either side sends all three.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "proto/wire/packet.hpp"

namespace tavo::proto::wire {

/// One chunk of a tunnel stream: a view into the decoded packet (possibly empty).
struct TunnelData {
  static constexpr std::size_t kHeaderSize = 5;

  std::uint32_t stream_id = 0;
  Bytes data;
};

/// Writes a tunnel data packet (5 + data bytes) into `out` and returns its size. Refuses,
/// writing nothing, more than 32,768 bytes of data and an `out` that is too small.
WireResult<std::size_t> encode_tunnel_data(std::uint32_t stream_id, Bytes data, MutableBytes out);
WireResult<TunnelData> decode_tunnel_data(Bytes packet);
/// A tunnel data packet for the first kMaxDataChunk bytes of `data` (the caller splits
/// longer data), written once into storage of its exact size, never zeroed first: bulk
/// streams build one per 32 KiB they carry.
std::vector<std::uint8_t> tunnel_data_packet(std::uint32_t stream_id, Bytes data);

struct TunnelAckPacket {
  static constexpr std::size_t kSize = 9;
  /// A stream's send window never grows beyond this.
  static constexpr std::uint32_t kMaxWindow = 2 * 1024 * 1024;

  std::uint32_t stream_id = 0;
  std::uint32_t credit = 0;  // bytes granted back to the peer's send window

  static std::array<std::uint8_t, kSize> encode(const TunnelAckPacket& packet);
  static WireResult<TunnelAckPacket> decode(Bytes packet);

  /// The send window after this credit: `window` + `credit`, at most kMaxWindow.
  static std::uint32_t window_after_credit(std::uint32_t window, std::uint32_t credit);

  friend bool operator==(const TunnelAckPacket&, const TunnelAckPacket&) = default;
};

struct TunnelClosePacket {
  static constexpr std::size_t kSize = 6;
  static constexpr std::uint8_t kFlagEndOfStream = 0x01;  // no more data; the stream stays
  static constexpr std::uint8_t kFlagAbort = 0x02;        // drop the stream; wins over 0x01

  std::uint32_t stream_id = 0;
  std::uint8_t flags = kFlagEndOfStream;  // 1, 2 or 3

  static std::array<std::uint8_t, kSize> encode(const TunnelClosePacket& packet);
  static WireResult<TunnelClosePacket> decode(Bytes packet);

  bool aborts() const { return (flags & kFlagAbort) != 0; }

  friend bool operator==(const TunnelClosePacket&, const TunnelClosePacket&) = default;
};

}  // namespace tavo::proto::wire
