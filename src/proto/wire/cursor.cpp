#include "proto/wire/cursor.hpp"

#include "proto/wire/le.hpp"

namespace tavo::proto::wire {

namespace {
constexpr std::array<std::string_view, 14> kCssNames = {
    "default",     "pointer",     "text",        "crosshair", "grab",
    "grabbing",    "ew-resize",   "ns-resize",   "nwse-resize", "nesw-resize",
    "not-allowed", "wait",        "none",        "none",
};
}  // namespace

std::string_view cursor_css_name(CursorShapeKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kCssNames.size() ? kCssNames[i] : kCssNames[0];
}

std::array<std::uint8_t, CursorShapeSync::kSize> CursorShapeSync::encode(const CursorShapeSync& s) {
  std::array<std::uint8_t, kSize> b{};
  b[0] = type_byte(PacketType::CursorShape);
  b[1] = static_cast<std::uint8_t>(s.kind);
  b[2] = s.visible ? 1 : 0;
  le::put32(&b[3], s.shape_tag);
  return b;
}

WireResult<CursorShapeSync> CursorShapeSync::decode(Bytes p) {
  if (!has_type(p, kSize, PacketType::CursorShape)) {
    return wire_error("invalid cursor shape sync packet");
  }
  CursorShapeSync s;
  s.kind = p[1] < kCssNames.size() ? static_cast<CursorShapeKind>(p[1]) : CursorShapeKind::Default;
  s.visible = p[2] != 0;
  s.shape_tag = le::u32(&p[3]);
  return s;
}

}  // namespace tavo::proto::wire
