#pragma once
// Inflating the zlib payload of a video frame (ZlibRgba, ZlibRgb565, ZlibRgb565Delta)
// into a caller's buffer. The output is bounded by the frame's own width x height x bytes
// per pixel, and the caller's limits bound width and height: a payload that inflates to
// more (or less) is refused, so a small packet cannot claim unbounded memory.

#include <cstddef>
#include <cstdint>

#include "proto/wire/packet.hpp"
#include "proto/wire/video.hpp"

struct libdeflate_decompressor;

namespace tavo::proto::wire {

/// The frame sizes a receiver accepts for pixel codecs.
struct FrameLimits {
  std::uint32_t max_width = 8192;
  std::uint32_t max_height = 8192;
};

/// Bytes per pixel of a zlib-coded pixel codec (4 for RGBA, 2 for RGB565), 0 for the
/// codecs that carry no zlib pixel payload.
unsigned zlib_bytes_per_pixel(VideoFrameCodec codec);

/// width x height x bytes per pixel of a zlib-coded frame, or the error when the codec
/// carries no zlib payload or a side is 0 or beyond `limits`.
WireResult<std::size_t> inflated_frame_size(const VideoFrameHeader& header, FrameLimits limits);

/// Holds one decompressor; inflating allocates nothing. One caller at a time.
class FrameInflater {
 public:
  FrameInflater();
  ~FrameInflater();
  FrameInflater(FrameInflater&& other) noexcept;
  FrameInflater& operator=(FrameInflater&& other) noexcept;
  FrameInflater(const FrameInflater&) = delete;
  FrameInflater& operator=(const FrameInflater&) = delete;

  /// Inflates `frame`'s payload into the start of `out`, which must hold at least
  /// `inflated_frame_size` bytes. The stream must give exactly that many bytes. Returns
  /// that size; on failure the contents of `out` are unspecified.
  WireResult<std::size_t> inflate(const VideoFrame& frame, MutableBytes out,
                                  FrameLimits limits = {});

 private:
  libdeflate_decompressor* decompressor_ = nullptr;
};

}  // namespace tavo::proto::wire
