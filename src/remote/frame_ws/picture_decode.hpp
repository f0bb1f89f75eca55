#pragma once
// Turning the picture payloads of video packets (raw RGBA, zlib RGBA, zlib RGB565 and
// RGB565 deltas) into RGBA. The picture size is the host's word: it is checked against
// the caller's limit before anything is allocated, and inflation reads at most one byte
// more than the picture needs.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "proto/wire/video.hpp"

namespace tavo::remote::frame_ws {

/// The largest picture a controller accepts: each side 1..8192, and, once the subscribed
/// target's resolution is known, no larger than that resolution (each side at least
/// `kFloorSide`) in either orientation.
struct PictureLimit {
  static constexpr std::uint32_t kMaxSide = 8192;
  static constexpr std::uint32_t kFloorSide = 3840;
  std::uint32_t width = kMaxSide;
  std::uint32_t height = kMaxSide;

  bool allows(std::uint32_t w, std::uint32_t h) const;
};

/// RGB565 (little-endian, red in the top 5 bits) to R G B A with the low bits filled from
/// the high ones; none unless `out_len` is twice the source length.
std::optional<std::vector<std::uint8_t>> rgb565_to_rgba(std::span<const std::uint8_t> src,
                                                        std::size_t out_len);

/// The last full RGB565 picture of a session, the base of the next delta; its lock is
/// held only around the replacement or the XOR.
struct Rgb565BaseSlot {
  struct Base {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  std::mutex mu;
  std::optional<Base> base;
};

/// Decodes a picture packet of codes 1, 2, 6 and 7 into RGBA (one allocation of
/// width x height x 4); the RGB565 codes read and replace the base. None when the picture
/// fails (size beyond `limit`, short payload, bad stream, missing or other-sized base,
/// another codec).
std::optional<std::vector<std::uint8_t>> decode_picture(const proto::wire::VideoFrame& frame,
                                                        const PictureLimit& limit,
                                                        Rgb565BaseSlot& base);

}  // namespace tavo::remote::frame_ws
