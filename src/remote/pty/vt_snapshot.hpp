#pragma once
// Style sequences of the screen model's ANSI snapshot (the snapshot itself and the plain
// text are members of VtScreenBuffer).

#include <cstdint>
#include <vector>

#include "remote/pty/vt_cell.hpp"

namespace tavo::remote::pty {

/// Appends the SGR sequence that sets `style` whole from a reset: "\x1b[0m" for the
/// default style, else "\x1b[0" with attribute codes and colours in a fixed order, then "m".
void emit_style_diff(const VtStyle& style, std::vector<std::uint8_t>& out);

}  // namespace tavo::remote::pty
