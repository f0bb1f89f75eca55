#include "proto/wire/terminal.hpp"

#include <csignal>
#include <string>

#include "base/utf8.hpp"
#include "proto/wire/le.hpp"

namespace tavo::proto::wire {

namespace {

// A window at or below this is not adopted.
constexpr std::uint32_t kMinAdoptedWindow = 16383;

}  // namespace

WireResult<std::size_t> encode_term_data(std::uint16_t term_num, std::uint64_t offset, Bytes data,
                                         MutableBytes out) {
  std::array<std::uint8_t, TermData::kHeaderSize> header{};
  header[0] = type_byte(PacketType::TermData);
  le::put16(&header[1], term_num);
  le::put64(&header[3], offset);
  return write_data_packet(header, data, out, "terminal data");
}

WireResult<TermData> decode_term_data(Bytes p) {
  if (!has_type(p, TermData::kHeaderSize, PacketType::TermData)) {
    return wire_error("invalid terminal data frame");
  }
  if (p.size() - TermData::kHeaderSize > kMaxDataChunk) {
    return wire_error("terminal data chunk exceeds 32 KiB limit");
  }
  return TermData{le::u16(&p[1]), le::u64(&p[3]), p.subspan(TermData::kHeaderSize)};
}

std::array<std::uint8_t, TermResizePacket::kSize> TermResizePacket::encode(
    const TermResizePacket& r) {
  std::array<std::uint8_t, kSize> b{};
  b[0] = type_byte(PacketType::TermResize);
  le::put16(&b[1], r.term_num);
  le::put16(&b[3], r.cols);
  le::put16(&b[5], r.rows);
  le::put16(&b[7], r.pixel_width);
  le::put16(&b[9], r.pixel_height);
  return b;
}

WireResult<TermResizePacket> TermResizePacket::decode(Bytes p) {
  if (!has_type(p, kSize, PacketType::TermResize)) return wire_error("invalid terminal resize packet");
  return TermResizePacket{le::u16(&p[1]), le::u16(&p[3]), le::u16(&p[5]), le::u16(&p[7]),
                          le::u16(&p[9])};
}

std::array<std::uint8_t, TermAckPacket::kSize> TermAckPacket::encode(const TermAckPacket& a) {
  std::array<std::uint8_t, kSize> b{};
  b[0] = type_byte(PacketType::TermAck);
  le::put16(&b[1], a.term_num);
  le::put64(&b[3], a.acked_offset);
  le::put32(&b[11], a.window);
  return b;
}

WireResult<TermAckPacket> TermAckPacket::decode(Bytes p) {
  if (!has_type(p, kSize, PacketType::TermAck)) {
    return wire_error("invalid terminal flow-control ack packet");
  }
  return TermAckPacket{le::u16(&p[1]), le::u64(&p[3]), le::u32(&p[11])};
}

bool TermFlowState::apply(const TermAckPacket& ack) {
  if (ack.acked_offset > acked_offset) acked_offset = ack.acked_offset;
  if (ack.window <= kMinAdoptedWindow) return false;
  window = ack.window;
  return true;
}

std::optional<TermSignalCode> term_signal_code_from_name(std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  struct Entry {
    std::string_view name;
    TermSignalCode code;
  };
  static constexpr Entry kNames[] = {
      {"INT", TermSignalCode::Sigint},   {"SIGINT", TermSignalCode::Sigint},
      {"CTRL_C", TermSignalCode::Sigint}, {"TERM", TermSignalCode::Sigterm},
      {"SIGTERM", TermSignalCode::Sigterm}, {"KILL", TermSignalCode::Sigkill},
      {"SIGKILL", TermSignalCode::Sigkill}, {"TSTP", TermSignalCode::Sigtstp},
      {"SIGTSTP", TermSignalCode::Sigtstp}, {"CTRL_Z", TermSignalCode::Sigtstp},
      {"HUP", TermSignalCode::Sighup},   {"SIGHUP", TermSignalCode::Sighup},
  };
  for (const Entry& e : kNames) {
    if (ascii_iequals(trimmed, e.name)) return e.code;
  }
  return std::nullopt;
}

int term_signal_number(TermSignalCode code) {
  switch (code) {
    case TermSignalCode::Sigint: return SIGINT;
    case TermSignalCode::Sigterm: return SIGTERM;
    case TermSignalCode::Sigkill: return SIGKILL;
    case TermSignalCode::Sigtstp: return SIGTSTP;
    case TermSignalCode::Sighup: return SIGHUP;
  }
  return SIGTERM;
}

std::array<std::uint8_t, TermSignalPacket::kSize> TermSignalPacket::encode(
    const TermSignalPacket& s) {
  std::array<std::uint8_t, kSize> b{};
  b[0] = type_byte(PacketType::TermSignal);
  le::put16(&b[1], s.term_num);
  b[3] = static_cast<std::uint8_t>(s.signal);
  return b;
}

WireResult<TermSignalPacket> TermSignalPacket::decode(Bytes p) {
  if (!has_type(p, kSize, PacketType::TermSignal)) return wire_error("invalid terminal signal packet");
  if (p[3] < 1 || p[3] > 5) return wire_error(with_number("unknown terminal signal code ", p[3]));
  return TermSignalPacket{le::u16(&p[1]), static_cast<TermSignalCode>(p[3])};
}

}  // namespace tavo::proto::wire
