#include "proto/wire/frame_inflate.hpp"

#include <libdeflate.h>

#include <cstdint>
#include <string>
#include <utility>

namespace tavo::proto::wire {

unsigned zlib_bytes_per_pixel(VideoFrameCodec codec) {
  switch (codec) {
    case VideoFrameCodec::ZlibRgba: return 4;
    case VideoFrameCodec::ZlibRgb565:
    case VideoFrameCodec::ZlibRgb565Delta: return 2;
    default: return 0;
  }
}

WireResult<std::size_t> inflated_frame_size(const VideoFrameHeader& h, FrameLimits limits) {
  const unsigned bpp = zlib_bytes_per_pixel(h.codec);
  if (bpp == 0) {
    return wire_error(
        with_number("codec ", static_cast<unsigned>(h.codec)).append(" carries no zlib pixels"));
  }
  if (h.width == 0 || h.height == 0 || h.width > limits.max_width ||
      h.height > limits.max_height) {
    return wire_error("frame size " + std::to_string(h.width) + "x" + std::to_string(h.height) +
                      " outside 1x1.." + std::to_string(limits.max_width) + "x" +
                      std::to_string(limits.max_height));
  }
  // Caller limits near 2^32 would overflow the product: check rather than trust them.
  const std::size_t pixels = static_cast<std::size_t>(h.width) * h.height;
  if (pixels > SIZE_MAX / bpp) return wire_error("frame size overflows");
  return pixels * bpp;
}

FrameInflater::FrameInflater() : decompressor_(libdeflate_alloc_decompressor()) {}

FrameInflater::~FrameInflater() {
  if (decompressor_ != nullptr) libdeflate_free_decompressor(decompressor_);
}

FrameInflater::FrameInflater(FrameInflater&& other) noexcept
    : decompressor_(std::exchange(other.decompressor_, nullptr)) {}

FrameInflater& FrameInflater::operator=(FrameInflater&& other) noexcept {
  std::swap(decompressor_, other.decompressor_);
  return *this;
}

WireResult<std::size_t> FrameInflater::inflate(const VideoFrame& frame, MutableBytes out,
                                               FrameLimits limits) {
  auto size = inflated_frame_size(frame.header, limits);
  if (!size) return std::unexpected(std::move(size.error()));
  if (out.size() < *size) {
    return wire_error("frame buffer of " + std::to_string(out.size()) +
                      " bytes is smaller than the " + std::to_string(*size) + "-byte frame");
  }
  if (decompressor_ == nullptr) return wire_error("no zlib decompressor (out of memory)");
  // No actual-size output: libdeflate then insists on exactly *size bytes and stops
  // writing at that bound.
  const libdeflate_result r = libdeflate_zlib_decompress(
      decompressor_, frame.payload.data(), frame.payload.size(), out.data(), *size, nullptr);
  switch (r) {
    case LIBDEFLATE_SUCCESS: return *size;
    case LIBDEFLATE_SHORT_OUTPUT:
      return wire_error(with_number("zlib frame payload inflates to fewer than ", *size)
                            .append(" bytes"));
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return wire_error(with_number("zlib frame payload inflates to more than ", *size)
                            .append(" bytes"));
    default: return wire_error("zlib frame payload is not a valid zlib stream");
  }
}

}  // namespace tavo::proto::wire
