#include "proto/wire/input.hpp"

#include <bit>
#include <cstring>
#include <type_traits>

#include "base/utf8.hpp"
#include "proto/wire/le.hpp"

namespace tavo::proto::wire {

namespace {

constexpr std::size_t kSlotSize = 16;
constexpr std::size_t kHidKeySize = 5;  // 6 with lock flags
constexpr std::size_t kNavSize = 2;
constexpr std::size_t kTextHeader = 3;
constexpr std::size_t kGamepadSize = 17;
constexpr std::size_t kPointerSize = 11;
constexpr std::size_t kWheelSize = 10;

constexpr std::array<std::string_view, 8> kNavNames = {
    "back", "home", "recents", "vol_up", "vol_down", "rotate", "wake", "lock",
};

std::uint32_t bits(std::int32_t v) { return static_cast<std::uint32_t>(v); }
std::int32_t from_bits(std::uint32_t v) { return static_cast<std::int32_t>(v); }

// Writes a valid packet into `b`, which holds encoded_size bytes.
struct Writer {
  std::uint8_t* b;

  void operator()(const TrpInputPacket::Multitouch& m) const {
    b[0] = type_byte(PacketType::InputMultitouch);
    std::uint8_t* s = b + 1;
    for (const TouchSlotCommand& t : m.slots) {
      s[0] = static_cast<std::uint8_t>(t.slot);
      s[1] = m.normalized ? 1 : 0;
      le::put16(s + 2, t.pressure);
      le::put32(s + 4, bits(t.tracking_id));
      le::put32(s + 8, t.x);
      le::put32(s + 12, t.y);
      s += kSlotSize;
    }
  }
  void operator()(const TrpInputPacket::HidKey& k) const {
    b[0] = type_byte(PacketType::InputHidKey);
    le::put16(b + 1, k.usb_hid_usage);
    b[3] = k.pressed ? 1 : 0;
    b[4] = k.modifiers;
    if (k.lock_flags != 0) b[5] = k.lock_flags;
  }
  void operator()(const TrpInputPacket::Nav& n) const {
    b[0] = type_byte(PacketType::InputNav);
    b[1] = static_cast<std::uint8_t>(n.action);
  }
  void operator()(const TrpInputPacket::Text& t) const {
    b[0] = type_byte(PacketType::InputText);
    le::put16(b + 1, static_cast<std::uint16_t>(t.text.size()));
    if (!t.text.empty()) std::memcpy(b + kTextHeader, t.text.data(), t.text.size());
  }
  void operator()(const TrpInputPacket::Gamepad& g) const {
    b[0] = type_byte(PacketType::InputGamepad);
    le::put32(b + 1, g.buttons);
    le::put16(b + 5, static_cast<std::uint16_t>(g.lx));
    le::put16(b + 7, static_cast<std::uint16_t>(g.ly));
    le::put16(b + 9, static_cast<std::uint16_t>(g.rx));
    le::put16(b + 11, static_cast<std::uint16_t>(g.ry));
    le::put16(b + 13, g.lt);
    le::put16(b + 15, g.rt);
  }
  void operator()(const TrpInputPacket::Pointer& p) const {
    b[0] = type_byte(PacketType::InputPointer);
    b[1] = p.relative ? 1 : 0;
    b[2] = p.buttons;
    le::put32(b + 3, bits(p.x_or_dx));
    le::put32(b + 7, bits(p.y_or_dy));
  }
  void operator()(const TrpInputPacket::Wheel& w) const {
    b[0] = type_byte(PacketType::InputWheel);
    b[1] = w.line_units ? 1 : 0;
    le::put32(b + 2, std::bit_cast<std::uint32_t>(w.dx));
    le::put32(b + 6, std::bit_cast<std::uint32_t>(w.dy));
  }
  void operator()(const TrpInputPacket::ReleaseHeld&) const {
    b[0] = type_byte(PacketType::InputReleaseHeld);
  }
};

// What the decoder would refuse, checked before anything is written.
WireResult<void> check_encodable(const TrpInputPacket& packet) {
  if (const auto* m = std::get_if<TrpInputPacket::Multitouch>(&packet.value)) {
    if (m->slots.size() > TrpInputPacket::kMaxSlots) {
      return wire_error(with_number("multitouch packet with ", m->slots.size())
                            .append(" slots exceeds 32"));
    }
    for (const TouchSlotCommand& t : m->slots) {
      if (t.slot > 0xFF) return wire_error(with_number("multitouch slot ", t.slot).append(" exceeds 255"));
    }
  } else if (const auto* t = std::get_if<TrpInputPacket::Text>(&packet.value)) {
    if (t->text.size() > TrpInputPacket::kMaxTextBytes) {
      return wire_error(with_number("text commit of ", t->text.size())
                            .append(" bytes exceeds 65535; send it in several packets"));
    }
    if (!is_valid_utf8(t->text)) return wire_error("invalid UTF-8 in text commit");
  } else if (const auto* n = std::get_if<TrpInputPacket::Nav>(&packet.value)) {
    const auto code = static_cast<std::uint8_t>(n->action);
    if (code < 1 || code > 8) return wire_error(with_number("unknown nav action code ", code));
  }
  return {};
}

WireResult<TrpInputPacket> decode_multitouch(Bytes p) {
  const std::size_t payload = p.size() - 1;
  if (payload > TrpInputPacket::kMaxSlots * kSlotSize || payload % kSlotSize != 0) {
    return wire_error("multitouch payload length must be a multiple of 16 bytes (<= 32 slots)");
  }
  TrpInputPacket::Multitouch m;
  m.slots.reserve(payload / kSlotSize);
  std::uint8_t flags = 0;
  for (std::size_t off = 1; off < p.size(); off += kSlotSize) {
    const std::uint8_t* s = p.data() + off;
    flags |= s[1];
    m.slots.push_back({.slot = s[0],
                       .tracking_id = from_bits(le::u32(s + 4)),
                       .x = le::u32(s + 8),
                       .y = le::u32(s + 12),
                       .pressure = le::u16(s + 2)});
  }
  m.normalized = (flags & 1) != 0;
  return TrpInputPacket{std::move(m)};
}

WireResult<TrpInputPacket> decode_text(Bytes p) {
  if (p.size() < kTextHeader) return wire_error("truncated text commit header");
  const std::size_t m = le::u16(p.data() + 1);
  if (p.size() - kTextHeader < m) return wire_error("truncated text commit body");
  const std::string_view text(reinterpret_cast<const char*>(p.data() + kTextHeader), m);
  if (!is_valid_utf8(text)) return wire_error("invalid UTF-8 in text commit");
  return TrpInputPacket{TrpInputPacket::Text{std::string(text)}};
}

}  // namespace

std::string_view nav_action_name(NavActionCode action) {
  const auto i = static_cast<std::size_t>(action);
  return i >= 1 && i <= kNavNames.size() ? kNavNames[i - 1] : std::string_view{};
}

std::optional<NavActionCode> nav_action_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNavNames.size(); ++i) {
    if (kNavNames[i] == name) return static_cast<NavActionCode>(i + 1);
  }
  return std::nullopt;
}

std::size_t TrpInputPacket::encoded_size(const TrpInputPacket& packet) {
  return std::visit(
      [](const auto& v) -> std::size_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Multitouch>) return 1 + kSlotSize * v.slots.size();
        else if constexpr (std::is_same_v<V, HidKey>) return kHidKeySize + (v.lock_flags != 0 ? 1 : 0);
        else if constexpr (std::is_same_v<V, Nav>) return kNavSize;
        else if constexpr (std::is_same_v<V, Text>) return kTextHeader + v.text.size();
        else if constexpr (std::is_same_v<V, Gamepad>) return kGamepadSize;
        else if constexpr (std::is_same_v<V, Pointer>) return kPointerSize;
        else if constexpr (std::is_same_v<V, Wheel>) return kWheelSize;
        else return 1;
      },
      packet.value);
}

WireResult<std::size_t> TrpInputPacket::encode(const TrpInputPacket& packet, MutableBytes out) {
  if (auto ok = check_encodable(packet); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t size = encoded_size(packet);
  if (out.size() < size) return buffer_too_small(size, out.size());
  std::visit(Writer{out.data()}, packet.value);
  return size;
}

WireResult<TrpInputPacket> TrpInputPacket::decode(Bytes p) {
  if (p.empty()) return wire_error("empty input packet");
  const std::size_t n = p.size();
  switch (static_cast<PacketType>(p[0])) {
    case PacketType::InputMultitouch: return decode_multitouch(p);
    case PacketType::InputHidKey:
      if (n < kHidKeySize) return wire_error("truncated HID key packet");
      return TrpInputPacket{HidKey{.usb_hid_usage = le::u16(&p[1]),
                                   .modifiers = p[4],
                                   .lock_flags = n > kHidKeySize ? p[5] : std::uint8_t{0},
                                   .pressed = p[3] != 0}};
    case PacketType::InputNav:
      if (n < kNavSize) return wire_error("missing nav action code");
      if (p[1] < 1 || p[1] > 8) return wire_error(with_number("unknown nav action code ", p[1]));
      return TrpInputPacket{Nav{static_cast<NavActionCode>(p[1])}};
    case PacketType::InputText: return decode_text(p);
    case PacketType::InputGamepad:
      if (n < kGamepadSize) return wire_error("truncated gamepad packet");
      return TrpInputPacket{Gamepad{.buttons = le::u32(&p[1]),
                                    .lx = static_cast<std::int16_t>(le::u16(&p[5])),
                                    .ly = static_cast<std::int16_t>(le::u16(&p[7])),
                                    .rx = static_cast<std::int16_t>(le::u16(&p[9])),
                                    .ry = static_cast<std::int16_t>(le::u16(&p[11])),
                                    .lt = le::u16(&p[13]),
                                    .rt = le::u16(&p[15])}};
    case PacketType::InputPointer:
      if (n < kPointerSize) return wire_error("truncated pointer packet");
      return TrpInputPacket{Pointer{.x_or_dx = from_bits(le::u32(&p[3])),
                                    .y_or_dy = from_bits(le::u32(&p[7])),
                                    .buttons = p[2],
                                    .relative = p[1] != 0}};
    case PacketType::InputWheel:
      if (n < kWheelSize) return wire_error("truncated wheel packet");
      return TrpInputPacket{Wheel{.dx = std::bit_cast<float>(le::u32(&p[2])),
                                  .dy = std::bit_cast<float>(le::u32(&p[6])),
                                  .line_units = p[1] != 0}};
    case PacketType::InputReleaseHeld: return TrpInputPacket{ReleaseHeld{}};
    default: break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string message = "unsupported input opcode 0x";
  message += kHex[p[0] >> 4];
  message += kHex[p[0] & 0x0F];
  return wire_error(std::move(message));
}

std::string_view text_commit_chunk(std::string_view text) {
  if (text.size() <= TrpInputPacket::kMaxTextBytes) return text;
  std::size_t cut = TrpInputPacket::kMaxTextBytes;
  // Back up over continuation bytes so the cut falls before a character's first byte.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::array<std::uint8_t, InputAckPacket::kSize> InputAckPacket::encode(const InputAckPacket& a) {
  std::array<std::uint8_t, kSize> b{};
  b[0] = type_byte(PacketType::InputAck);
  le::put32(&b[1], a.input_seq);
  b[5] = static_cast<std::uint8_t>(a.status);
  le::put16(&b[6], a.handle_time);
  return b;
}

WireResult<InputAckPacket> InputAckPacket::decode(Bytes p) {
  if (!has_type(p, kSize, PacketType::InputAck)) {
    return wire_error("invalid input ack packet");
  }
  if (p[5] < 1 || p[5] > 4) return wire_error(with_number("unknown input ack status ", p[5]));
  return InputAckPacket{.input_seq = le::u32(&p[1]),
                        .status = static_cast<InputAckStatus>(p[5]),
                        .handle_time = le::u16(&p[6])};
}

}  // namespace tavo::proto::wire
