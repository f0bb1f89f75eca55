#pragma once
// The consumer's side of the broadcast frame ring (layout in frame_ring_layout.hpp): the
// one process-wide mapping of the file, the producer's liveness, key-frame, stop and hint
// requests, and lock-free copies of encoded and raw frames out of the ring. Reads never
// block: a slot being written is skipped and a copy torn by the producer is retried a few
// times. Sizes and dimensions are checked before any byte is copied or converted, so a
// hostile or broken producer can make a read fail but never read or write out of bounds.
//
// Every function may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/heap_bytes.hpp"

namespace tavo::platform {

/// Where the ring file lives: "Library/Caches/tavo_replaykit_ring_v1.bin" in the app-group
/// container; none without a container.
std::optional<std::filesystem::path> frame_ring_path();

/// The mapped ring, mapping it when needed (at most one attempt every 2,000 ms while no
/// mapping is held); null when the file cannot be created, sized or mapped.
std::uint8_t* map_frame_ring();

/// Drops the mapping; the next use maps again at once.
void release_frame_ring();

/// Writes magic, version and the layout words unless the header already carries them.
void init_frame_ring_header(std::uint8_t* ring);

/// Whether the producer is live: header valid, active flag set and a heartbeat less than
/// 3,000 ms old (or later than now). A stale active flag is reset to 0.
bool frame_ring_producer_live();

/// Asks the producer for a key frame (counter skips 0 when it wraps).
void frame_ring_request_keyframe();
/// Stores the producer's stream hints.
void frame_ring_set_video_stream_hints(std::uint32_t a, std::uint32_t b, bool flag);
/// `latest_video_seq` while the producer is live, else 0.
std::uint32_t frame_ring_latest_video_seq();
/// `capture_seq` while the producer is live, else 0.
std::uint32_t frame_ring_capture_seq();
/// Asks the producer to stop (without looking at the header).
void frame_ring_request_stop();

struct RingVideoFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t seq = 0;
  std::uint16_t rotation = 0;  // degrees, below 360
  bool keyframe = false;
  bool codec_one = false;  // the producer's codec code is 1
  HeapBytes data;
  std::size_t size = 0;
};

/// One encoded frame newer than `after_seq` (0: none yet): the next one when fewer than
/// six behind, else the resync slot's (with a key-frame request).
std::optional<RingVideoFrame> frame_ring_take_video_frame(std::uint32_t after_seq);

/// A picture taken as RGBA into the caller's buffer, which then holds exactly width x
/// height x 4 bytes. The buffer's storage is reused, so that a taker that keeps its buffer
/// writes each large picture into pages already mapped.
struct RingRgbaFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t seq = 0;
};

/// The raw slot's frame as RGBA into `rgba` when its sequence is above `after_seq` (0 also
/// asks the producer for a key frame); none, with `rgba` untouched, when the producer is
/// not live, the slot is invalid or memory is short.
std::optional<RingRgbaFrame> frame_ring_take_raw_rgba(std::uint32_t after_seq, std::vector<std::uint8_t>& rgba);

/// The size of the raw slot's frame when its sequence is above `after_seq`, read without
/// copying or converting it; none when the producer is not live, the slot holds nothing newer
/// or is being written.
std::optional<RingRgbaFrame> frame_ring_peek_raw(std::uint32_t after_seq);

/// One pixel of luma `y` and chroma `cb`, `cr` as R, G, B, 255 (integer BT.601; full range
/// scales luma by 256 only).
inline void yuv_to_rgba(std::uint8_t y, std::uint8_t cb, std::uint8_t cr, bool full_range, std::uint8_t* out) {
  const std::int32_t d = cb - 128, e = cr - 128;
  const std::int32_t c = (full_range ? y * 256 : y * 298 - 4768) + 128;
  auto clamp = [](std::int32_t v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
  out[0] = clamp((c + 409 * e) >> 8);
  out[1] = clamp((c - 100 * d - 208 * e) >> 8);
  out[2] = clamp((c + 516 * d) >> 8);
  out[3] = 255;
}

/// NV12 (luma plane, then interleaved Cb Cr rows, no padding) to RGBA with alpha 255 by
/// the integer BT.601 coefficients; full range scales luma by 256 only. `width` and
/// `height` even; `rgba` holds width x height x 4 bytes.
void nv12_to_rgba(const std::uint8_t* nv12, std::uint32_t width, std::uint32_t height, bool full_range,
                  std::uint8_t* rgba);

}  // namespace tavo::platform
