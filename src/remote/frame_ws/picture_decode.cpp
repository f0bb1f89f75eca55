#include "remote/frame_ws/picture_decode.hpp"

#include <cstring>

#include "proto/wire/frame_inflate.hpp"

namespace tavo::remote::frame_ws {
namespace {

using proto::wire::VideoFrameCodec;

void rgb565_row_to_rgba(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i) {
    const unsigned v = static_cast<unsigned>(src[2 * i]) | (static_cast<unsigned>(src[2 * i + 1]) << 8);
    const unsigned r = v >> 11, g = (v >> 5) & 0x3F, b = v & 0x1F;
    dst[4 * i] = static_cast<std::uint8_t>((r << 3) | (r >> 2));
    dst[4 * i + 1] = static_cast<std::uint8_t>((g << 2) | (g >> 4));
    dst[4 * i + 2] = static_cast<std::uint8_t>((b << 3) | (b >> 2));
    dst[4 * i + 3] = 255;
  }
}

// Inflates a zlib payload of exactly `size` bytes (libdeflate stops at that bound, so a
// longer stream fails without writing past it).
std::optional<std::vector<std::uint8_t>> inflate_exact(const proto::wire::VideoFrame& frame,
                                                       std::size_t size) {
  thread_local proto::wire::FrameInflater inflater;
  std::vector<std::uint8_t> out(size);
  if (!inflater.inflate(frame, out)) return std::nullopt;
  return out;
}

}  // namespace

bool PictureLimit::allows(std::uint32_t w, std::uint32_t h) const {
  if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) return false;
  return (w <= width && h <= height) || (w <= height && h <= width);
}

std::optional<std::vector<std::uint8_t>> rgb565_to_rgba(std::span<const std::uint8_t> src,
                                                        std::size_t out_len) {
  if (src.size() * 2 != out_len) return std::nullopt;
  std::vector<std::uint8_t> out(out_len);
  rgb565_row_to_rgba(src.data(), out.data(), src.size() / 2);
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_picture(const proto::wire::VideoFrame& frame,
                                                        const PictureLimit& limit,
                                                        Rgb565BaseSlot& slot) {
  const auto& h = frame.header;
  if (!limit.allows(h.width, h.height)) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(h.width) * h.height;
  switch (h.codec) {
    case VideoFrameCodec::RawRgba: {
      if (frame.payload.size() < 4 * n) return std::nullopt;
      return std::vector<std::uint8_t>(frame.payload.begin(), frame.payload.begin() + 4 * n);
    }
    case VideoFrameCodec::ZlibRgba: return inflate_exact(frame, 4 * n);
    case VideoFrameCodec::ZlibRgb565: {
      auto pixels = inflate_exact(frame, 2 * n);
      if (!pixels) return std::nullopt;
      auto rgba = rgb565_to_rgba(*pixels, 4 * n);
      std::lock_guard lock(slot.mu);
      slot.base = Rgb565BaseSlot::Base{std::move(*pixels), h.width, h.height};
      return rgba;
    }
    case VideoFrameCodec::ZlibRgb565Delta: {
      auto delta = inflate_exact(frame, 2 * n);
      if (!delta) return std::nullopt;
      std::vector<std::uint8_t> rgba(4 * n);
      std::lock_guard lock(slot.mu);
      if (!slot.base || slot.base->width != h.width || slot.base->height != h.height ||
          slot.base->pixels.size() != delta->size())
        return std::nullopt;
      std::uint8_t* b = slot.base->pixels.data();
      const std::uint8_t* d = delta->data();
      for (std::size_t i = 0; i < delta->size(); ++i) b[i] ^= d[i];
      rgb565_row_to_rgba(b, rgba.data(), n);
      return rgba;
    }
    default: return std::nullopt;
  }
}

}  // namespace tavo::remote::frame_ws
