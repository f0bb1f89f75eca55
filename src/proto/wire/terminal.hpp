#pragma once
// Terminal packets: output and keystrokes (0x20), window size (0x21), flow-control
// acknowledgement (0x22) and signals (0x23). A terminal is named by its 16-bit `term_num`
// on one connection.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "proto/wire/packet.hpp"

namespace tavo::proto::wire {

/// One chunk of a terminal's byte stream: a view into the decoded packet.
struct TermData {
  static constexpr std::size_t kHeaderSize = 11;

  std::uint16_t term_num = 0;
  std::uint64_t offset = 0;  // output: position of data[0] in the stream; keystrokes: 0
  Bytes data;
};

/// Writes a terminal data packet (11 + data bytes) into `out` and returns its size.
/// Refuses, writing nothing, more than 32,768 bytes of data (the caller sends such data
/// in several packets) and an `out` that is too small.
WireResult<std::size_t> encode_term_data(std::uint16_t term_num, std::uint64_t offset, Bytes data,
                                         MutableBytes out);
WireResult<TermData> decode_term_data(Bytes packet);

struct TermResizePacket {
  static constexpr std::size_t kSize = 11;

  std::uint16_t term_num = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;

  static std::array<std::uint8_t, kSize> encode(const TermResizePacket& packet);
  static WireResult<TermResizePacket> decode(Bytes packet);

  friend bool operator==(const TermResizePacket&, const TermResizePacket&) = default;
};

struct TermAckPacket {
  static constexpr std::size_t kSize = 15;

  std::uint16_t term_num = 0;
  std::uint64_t acked_offset = 0;  // output consumed up to here
  std::uint32_t window = 0;        // further bytes the controller takes

  static std::array<std::uint8_t, kSize> encode(const TermAckPacket& packet);
  static WireResult<TermAckPacket> decode(Bytes packet);

  friend bool operator==(const TermAckPacket&, const TermAckPacket&) = default;
};

/// The host's flow-control state of one terminal on one connection, as acknowledgements
/// move it: the largest acknowledged offset, and a window adopted only above 16,383.
struct TermFlowState {
  std::uint64_t acked_offset = 0;
  std::uint32_t window = 0;

  /// Applies `ack`; true when it adopted the window (wake the writer waiting for room).
  bool apply(const TermAckPacket& ack);

  friend bool operator==(const TermFlowState&, const TermFlowState&) = default;
};

enum class TermSignalCode : std::uint8_t {
  Sigint = 1,
  Sigterm = 2,
  Sigkill = 3,
  Sigtstp = 4,
  Sighup = 5,
};

/// The code of a signal name ("INT", "SIGINT", "CTRL_C", ...): white space trimmed, ASCII
/// letters compared without case; none for anything else.
std::optional<TermSignalCode> term_signal_code_from_name(std::string_view name);

/// The POSIX signal number of `code`.
int term_signal_number(TermSignalCode code);

struct TermSignalPacket {
  static constexpr std::size_t kSize = 4;

  std::uint16_t term_num = 0;
  TermSignalCode signal = TermSignalCode::Sigint;

  static std::array<std::uint8_t, kSize> encode(const TermSignalPacket& packet);
  static WireResult<TermSignalPacket> decode(Bytes packet);

  friend bool operator==(const TermSignalPacket&, const TermSignalPacket&) = default;
};

}  // namespace tavo::proto::wire
