#pragma once
// Annex-B access units: splitting at start codes and sorting the NAL units of H.264 and
// HEVC into parameter sets and picture data. Pure functions over spans.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavo::remote::frame_ws {

using ByteView = std::span<const std::uint8_t>;

/// The NAL units of `data`: each runs from the end of a start code (00 00 01 or
/// 00 00 00 01) to the next one or the end, trailing zero bytes removed; empty units and
/// bytes before the first start code are left out. Views into `data`.
std::vector<ByteView> split_annexb(ByteView data);

/// Whether `data` begins with a start code.
bool starts_with_start_code(ByteView data);

/// What one access unit carries: the last parameter set of each kind, whether it holds
/// picture data, and whether a random-access slice (H.264 IDR, HEVC IRAP) marks it as a
/// keyframe. Views into the unit.
struct AccessUnitInfo {
  std::optional<ByteView> vps;  // HEVC only
  std::optional<ByteView> sps;
  std::optional<ByteView> pps;
  bool has_picture = false;
  bool random_access = false;
};

AccessUnitInfo classify_access_unit(ByteView data, bool hevc);

/// Appends to the H.264 access unit `unit` a filler-data NAL unit (type 12) of about
/// `bytes` bytes (at least 6): padding that every decoder drops, so that it adds to what
/// the link carries and to nothing the viewer sees.
void append_h264_filler(std::vector<std::uint8_t>& unit, std::size_t bytes);

/// The bytes of `data` not in filler-data NAL units (H.264 type 12, HEVC type 38).
std::size_t bytes_without_filler(ByteView data, bool hevc);

}  // namespace tavo::remote::frame_ws
