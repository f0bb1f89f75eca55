#pragma once
// The host's picture work when it does not use the video encoder: crop, bilinear
// downscale, RGB565 with quantisation and dirty rectangles, fast zlib, PNG, the 64-bit
// perceptual hash, and the video packets built from pictures (raw or zlib RGBA, zlib
// RGB565 and RGB565 deltas against the previous picture). Blocking work: run it on the
// blocking pool. Odd sizes never fail: an unusable frame gives an empty or unchanged
// result; only crop and the bounded PNG report texts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.hpp"
#include "proto/records/enums.hpp"

namespace tavo::remote::video {

using ByteView = std::span<const std::uint8_t>;
using ByteVec = std::vector<std::uint8_t>;

/// width and height non-zero, width x height x 4 without overflow, and that many bytes.
bool is_usable_rgba(ByteView rgba, std::uint32_t width, std::uint32_t height);

struct CropRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
};

struct RgbaImage {
  ByteVec rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// The rectangle cut to the frame. Errors: "INVALID_ARGUMENT: crop width and height must
/// be > 0", "COORD_OUT_OF_BOUNDS: crop origin (x, y) outside monitor WxH", "empty
/// framebuffer".
Result<RgbaImage> crop_rgba_subrect(ByteView rgba, std::uint32_t width, std::uint32_t height,
                                    CropRect rect);

/// Bilinear downscale so that the short side becomes `short_side` (sides of 4 and more
/// rounded down to even); none when nothing is to be done (0, not smaller, unusable).
std::optional<RgbaImage> downscale_rgba_if_needed(ByteView rgba, std::uint32_t width,
                                                  std::uint32_t height, std::uint32_t short_side);

struct DirtyRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  std::uint32_t changed = 0;  // pixels, saturating
  friend bool operator==(const DirtyRect&, const DirtyRect&) = default;
};

/// The box around every pixel whose RGB565 value differs; all zero when none or when the
/// buffers are not width x height x 2 bytes.
DirtyRect compute_dirty_rect_rgb565(ByteView previous, ByteView current, std::uint32_t width,
                                    std::uint32_t height);

/// RGBA to RGB565 (little-endian), with quantisation: level 3 keeps 4 bits of each colour,
/// 4 and above 3 bits, 0 to 2 all.
ByteVec rgba_to_rgb565(ByteView rgba, std::size_t pixels, std::uint8_t quantize_level);

/// zlib at `level`; empty on failure.
ByteVec zlib_compress(ByteView bytes, int level);
/// zlib at level 1.
inline ByteVec compress_rgba_fast(ByteView bytes) { return zlib_compress(bytes, 1); }

/// Appends one PNG chunk: length, type, data, CRC-32 over type and data.
void push_png_chunk(ByteVec& out, std::string_view type, ByteView data);
/// An 8-bit RGBA PNG (filter 0, one IDAT); none for an unusable frame.
std::optional<ByteVec> encode_rgba_png(std::uint32_t width, std::uint32_t height, ByteView rgba);

/// The zlib stream of `bytes` written at the start of `out`, and its length (0 when it
/// cannot be made). `out` grows to the stream's bound when smaller and is never shrunk, so
/// a buffer kept from one picture to the next is not zeroed again.
std::size_t zlib_compress_into(ByteView bytes, int level, ByteVec& out);

/// Scratch storage of the picture encoders (scanlines, deflate output), taken with at least
/// `at_least` bytes and given back whole, never shrunk (a user keeps its own length): its
/// pages stay mapped and its bytes need no zeroing, so a large capture neither faults them
/// in nor zeroes them again. Two are kept, of the size of the last pictures; any thread.
ByteVec take_scratch_bytes(std::size_t at_least = 0);
void give_scratch_bytes(ByteVec bytes);

struct PngImage {
  ByteVec png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
/// A PNG whose long edge is at most `max_edge` (0 = as it is). Error: "failed to encode
/// thumbnail PNG".
Result<PngImage> encode_scaled_rgba_png_bounded(ByteView rgba, std::uint32_t width,
                                                std::uint32_t height, std::uint32_t max_edge);

/// High 32 bits: a gradient hash of 4 x 9 cells of luma; low 32 bits: a colour hash of
/// 4 x 8 cells. 0 for an unusable frame.
std::uint64_t compute_rgba_dhash64(ByteView rgba, std::uint32_t width, std::uint32_t height);

/// A video packet: the header and `payload`; empty when the payload is longer than 4 GiB.
ByteVec video_packet(proto::records::VideoFrameCodec codec, bool keyframe, std::uint32_t width,
                     std::uint32_t height, std::uint32_t seq, std::uint16_t frame_tag, ByteView payload);

/// A keyframe video packet of the raw pixels (codec RawRgba).
ByteVec encode_raw_video_frame_packet(ByteView rgba, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t seq, std::uint16_t frame_tag);
/// Downscaled to `short_side` (0 = kept), zlib level 1 when that is smaller (ZlibRgba),
/// else raw; always a keyframe.
ByteVec encode_video_frame_packet(ByteView rgba, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t seq, std::uint16_t frame_tag, std::uint32_t short_side);

/// The previous RGB565 picture of a session, for deltas.
struct Rgb565Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ByteVec pixels;
};

struct WanPacket {
  ByteVec packet;  // empty: nothing to send
  std::optional<Rgb565Frame> previous;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool unchanged = false;
};

/// RGB565 with quantisation for slow links: a full picture (ZlibRgb565, keyframe) or,
/// against a previous picture of the same size, the XOR of the changed band
/// (ZlibRgb565Delta); no change gives an empty packet with `unchanged`.
WanPacket encode_wan_rgb565_packet_quantized(ByteView rgba, std::uint32_t width, std::uint32_t height,
                                             std::uint32_t seq, std::uint16_t frame_tag,
                                             std::uint32_t short_side, std::uint8_t quantize_level,
                                             std::optional<Rgb565Frame> previous);

}  // namespace tavo::remote::video
