#pragma once
// Merging of queued pointer moves, so a burst of moves leaves as one sealed record.

#include <cstdint>
#include <span>

namespace tavo::remote::client {

/// Whether `packet` is a pointer packet (type 6, exactly 11 bytes).
bool is_pointer_packet(std::span<const std::uint8_t> packet);

/// Merges `next` into `held` when both are pointer packets with equal mode (byte 1) and
/// buttons (byte 2): relative moves (mode not 0) add their dx and dy, saturating at the
/// 32-bit limits; absolute ones take `next`'s position. False, and `held` unchanged, when
/// they do not merge (a click, a mode change, another packet).
bool try_coalesce_pointer_mouse(std::span<std::uint8_t> held, std::span<const std::uint8_t> next);

}  // namespace tavo::remote::client
