#pragma once
// The remote cursor's shape (type 0x08, 7 bytes), sent by the host when it changes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proto/wire/packet.hpp"

namespace tavo::proto::wire {

enum class CursorShapeKind : std::uint8_t {
  Default = 0,
  Pointer = 1,
  Text = 2,
  Crosshair = 3,
  Grab = 4,
  Grabbing = 5,
  EwResize = 6,
  NsResize = 7,
  NwseResize = 8,
  NeswResize = 9,
  NotAllowed = 10,
  Wait = 11,
  Hidden = 12,
  Invisible = 13,
};

/// The CSS cursor name the controller shows for `kind` ("none" for the two hidden kinds).
std::string_view cursor_css_name(CursorShapeKind kind);

struct CursorShapeSync {
  static constexpr std::size_t kSize = 7;

  CursorShapeKind kind = CursorShapeKind::Default;
  bool visible = true;
  std::uint32_t shape_tag = 0;  // from the host's cursor source; a change alone is a change

  static std::array<std::uint8_t, kSize> encode(const CursorShapeSync& sync);
  /// A kind of 14 or more reads as Default; any nonzero visible byte is true.
  static WireResult<CursorShapeSync> decode(Bytes packet);

  friend bool operator==(const CursorShapeSync&, const CursorShapeSync&) = default;
};

}  // namespace tavo::proto::wire
