#include "remote/video/frame_image.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "proto/wire/be.hpp"
#include "proto/wire/video.hpp"

namespace tavo::remote::video {
namespace {

using proto::wire::VideoFrameCodec;
using proto::wire::VideoFrameHeader;

std::size_t pixel_count(std::uint32_t w, std::uint32_t h) { return static_cast<std::size_t>(w) * h; }

void put_be32(ByteVec& out, std::uint32_t v) {
  out.resize(out.size() + 4);
  proto::wire::be::put32(out.data() + out.size() - 4, v);
}

struct Band {
  std::size_t start, end;
};
Band band(std::size_t k, std::size_t n, std::size_t size) {
  const std::size_t start = std::min(size - 1, k * size / n);
  return {start, std::min(size, std::max(start + 1, (k + 1) * size / n))};
}

}  // namespace

ByteVec video_packet(proto::records::VideoFrameCodec codec, bool keyframe, std::uint32_t w, std::uint32_t h,
                     std::uint32_t seq, std::uint16_t tag, ByteView payload) {
  VideoFrameHeader header;
  header.codec = codec;
  header.keyframe = keyframe;
  header.width = w;
  header.height = h;
  header.frame_seq = seq;
  header.frame_aux = tag;
  ByteVec out(VideoFrameHeader::kSize + payload.size());
  if (!VideoFrameHeader::encode_with_payload(header, payload, out)) return {};
  return out;
}

bool is_usable_rgba(ByteView rgba, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return false;
  const std::size_t n = pixel_count(width, height);
  if (n > SIZE_MAX / 4) return false;
  return rgba.size() >= n * 4;
}

Result<RgbaImage> crop_rgba_subrect(ByteView rgba, std::uint32_t width, std::uint32_t height, CropRect r) {
  if (r.w == 0 || r.h == 0) return fail("INVALID_ARGUMENT", "crop width and height must be > 0");
  if (r.x >= width || r.y >= height)
    return fail("COORD_OUT_OF_BOUNDS", "crop origin (" + std::to_string(r.x) + ", " + std::to_string(r.y) +
                                           ") outside monitor " + std::to_string(width) + "x" +
                                           std::to_string(height));
  if (!is_usable_rgba(rgba, width, height)) return fail("empty framebuffer");
  const std::uint32_t w = std::max(1u, std::min(r.w, width - r.x));
  const std::uint32_t h = std::max(1u, std::min(r.h, height - r.y));
  RgbaImage out{ByteVec(pixel_count(w, h) * 4), w, h};
  for (std::uint32_t row = 0; row < h; ++row)
    std::memcpy(out.rgba.data() + static_cast<std::size_t>(row) * w * 4,
                rgba.data() + (pixel_count(width, r.y + row) + r.x) * 4, static_cast<std::size_t>(w) * 4);
  return out;
}

std::optional<RgbaImage> downscale_rgba_if_needed(ByteView rgba, std::uint32_t width, std::uint32_t height,
                                                  std::uint32_t short_side) {
  if (short_side == 0 || short_side >= std::min(width, height) || !is_usable_rgba(rgba, width, height))
    return std::nullopt;
  const std::uint64_t s = std::max<std::uint32_t>(short_side, 2);
  std::uint64_t dw, dh;
  if (height < width) {
    dh = s;
    dw = std::max<std::uint64_t>(width * s / height, 2);
  } else {
    dw = s;
    dh = std::max<std::uint64_t>(height * s / width, 2);
  }
  if (dw >= 4) dw &= ~1ULL;
  if (dh >= 4) dh &= ~1ULL;
  const std::uint64_t sw = width, sh = height;

  struct Tap {
    std::uint32_t o0, o1, f;
  };
  auto taps = [](std::uint64_t src, std::uint64_t dst, std::uint32_t stride) {
    std::vector<Tap> t(dst);
    for (std::uint64_t i = 0; i < dst; ++i) {
      const std::uint64_t num = (i * 256 + 128) * src;
      const std::uint64_t c = num > dst * 128 ? (num - dst * 128) / dst : 0;
      const std::uint64_t p0 = std::min(src - 1, c >> 8);
      const std::uint64_t p1 = std::min(src - 1, p0 + 1);
      t[i] = {static_cast<std::uint32_t>(p0 * stride), static_cast<std::uint32_t>(p1 * stride),
              static_cast<std::uint32_t>(c & 255)};
    }
    return t;
  };
  const auto cols = taps(sw, dw, 4);
  const auto rows = taps(sh, dh, 1);
  RgbaImage out{ByteVec(dw * dh * 4), static_cast<std::uint32_t>(dw), static_cast<std::uint32_t>(dh)};
  std::uint8_t* dst = out.rgba.data();
  for (std::uint64_t y = 0; y < dh; ++y) {
    const std::uint8_t* r0 = rgba.data() + static_cast<std::size_t>(rows[y].o0) * sw * 4;
    const std::uint8_t* r1 = rgba.data() + static_cast<std::size_t>(rows[y].o1) * sw * 4;
    const std::uint32_t fy = rows[y].f;
    for (std::uint64_t x = 0; x < dw; ++x) {
      const Tap& t = cols[x];
      const std::uint32_t w00 = (256 - t.f) * (256 - fy), w10 = t.f * (256 - fy);
      const std::uint32_t w01 = (256 - t.f) * fy, w11 = t.f * fy;
      for (int ch = 0; ch < 3; ++ch) {
        const std::uint32_t v = w00 * r0[t.o0 + ch] + w10 * r0[t.o1 + ch] + w01 * r1[t.o0 + ch] +
                                w11 * r1[t.o1 + ch] + 32768;
        *dst++ = static_cast<std::uint8_t>(v >> 16);
      }
      *dst++ = 255;
    }
  }
  return out;
}

DirtyRect compute_dirty_rect_rgb565(ByteView prev, ByteView cur, std::uint32_t width, std::uint32_t height) {
  const std::size_t n = pixel_count(width, height);
  if (width == 0 || height == 0 || prev.size() != n * 2 || cur.size() != n * 2) return {};
  std::uint32_t min_x = UINT32_MAX, min_y = UINT32_MAX, max_x = 0, max_y = 0, changed = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::size_t row = pixel_count(width, y) * 2;
    if (std::memcmp(prev.data() + row, cur.data() + row, static_cast<std::size_t>(width) * 2) == 0) continue;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t i = row + static_cast<std::size_t>(x) * 2;
      if (prev[i] == cur[i] && prev[i + 1] == cur[i + 1]) continue;
      if (changed != UINT32_MAX) ++changed;
      min_x = std::min(min_x, x), max_x = std::max(max_x, x);
      min_y = std::min(min_y, y), max_y = std::max(max_y, y);
    }
  }
  if (changed == 0) return {};
  return {min_x, min_y, max_x - min_x + 1, max_y - min_y + 1, changed};
}

ByteVec rgba_to_rgb565(ByteView rgba, std::size_t pixels, std::uint8_t level) {
  const std::uint8_t hi_mask = level >= 4 ? 0xE7 : level == 3 ? 0xF7 : 0xFF;
  const std::uint8_t lo_mask = level >= 4 ? 0x1C : level == 3 ? 0x9E : 0xFF;
  ByteVec out(pixels * 2);
  const std::uint8_t* s = rgba.data();
  for (std::size_t i = 0; i < pixels; ++i, s += 4) {
    const unsigned v = ((s[0] >> 3u) << 11) | ((s[1] >> 2u) << 5) | (s[2] >> 3u);
    out[2 * i] = static_cast<std::uint8_t>(v & lo_mask);
    out[2 * i + 1] = static_cast<std::uint8_t>((v >> 8) & hi_mask);
  }
  return out;
}

std::size_t zlib_compress_into(ByteView bytes, int level, ByteVec& out) {
  struct Free {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
  };
  // One compressor per level and thread: allocating one costs more than a small frame.
  thread_local std::array<std::unique_ptr<libdeflate_compressor, Free>, 13> compressors;
  level = std::clamp(level, 0, 12);
  auto& c = compressors[static_cast<std::size_t>(level)];
  if (!c) c.reset(libdeflate_alloc_compressor(level));
  if (!c) return 0;
  // Grown only, never shrunk: a buffer kept for the next picture is not zeroed again.
  const std::size_t bound = libdeflate_zlib_compress_bound(c.get(), bytes.size());
  if (out.size() < bound) out.resize(bound);
  return libdeflate_zlib_compress(c.get(), bytes.data(), bytes.size(), out.data(), out.size());
}

ByteVec zlib_compress(ByteView bytes, int level) {
  ByteVec out;
  out.resize(zlib_compress_into(bytes, level, out));
  return out;
}

namespace {

class PngScratch {
 public:
  ByteVec take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return {};
    ByteVec b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(ByteVec b) {
    std::lock_guard lock(mu_);
    if (free_.size() < 2) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<ByteVec> free_;
};

PngScratch& png_scratch() {
  static PngScratch pool;
  return pool;
}

}  // namespace

ByteVec take_scratch_bytes(std::size_t at_least) {
  ByteVec b = png_scratch().take();
  if (b.size() < at_least) b.resize(at_least);
  return b;
}
void give_scratch_bytes(ByteVec bytes) { png_scratch().give(std::move(bytes)); }

void push_png_chunk(ByteVec& out, std::string_view type, ByteView data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t type_at = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  put_be32(out, libdeflate_crc32(0, out.data() + type_at, out.size() - type_at));
}

std::optional<ByteVec> encode_rgba_png(std::uint32_t width, std::uint32_t height, ByteView rgba) {
  if (!is_usable_rgba(rgba, width, height)) return std::nullopt;
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  ByteVec raw = take_scratch_bytes((row + 1) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    raw[y * (row + 1)] = 0;
    std::memcpy(raw.data() + y * (row + 1) + 1, rgba.data() + y * row, row);
  }
  ByteVec idat = png_scratch().take();
  const std::size_t idat_size = zlib_compress_into(ByteView(raw.data(), (row + 1) * height), 1, idat);
  png_scratch().give(std::move(raw));
  if (idat_size == 0) {
    png_scratch().give(std::move(idat));
    return std::nullopt;
  }
  ByteVec out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  out.reserve(out.size() + 3 * 12 + 13 + idat_size);
  ByteVec ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  push_png_chunk(out, "IHDR", ihdr);
  push_png_chunk(out, "IDAT", ByteView(idat.data(), idat_size));
  push_png_chunk(out, "IEND", {});
  png_scratch().give(std::move(idat));
  return out;
}

Result<PngImage> encode_scaled_rgba_png_bounded(ByteView rgba, std::uint32_t width, std::uint32_t height,
                                                std::uint32_t max_edge) {
  const std::uint32_t longer = std::max(width, height);
  std::optional<RgbaImage> scaled;
  if (max_edge != 0 && max_edge < longer) {
    const double s = std::round(static_cast<double>(max_edge) * std::min(width, height) / longer);
    scaled = downscale_rgba_if_needed(rgba, width, height, std::max<std::uint32_t>(static_cast<std::uint32_t>(s), 2));
  }
  auto png = scaled ? encode_rgba_png(scaled->width, scaled->height, scaled->rgba) : encode_rgba_png(width, height, rgba);
  if (!png) return fail("failed to encode thumbnail PNG");
  return PngImage{std::move(*png), scaled ? scaled->width : width, scaled ? scaled->height : height};
}

std::uint64_t compute_rgba_dhash64(ByteView rgba, std::uint32_t width, std::uint32_t height) {
  if (!is_usable_rgba(rgba, width, height)) return 0;
  auto px = [&](std::size_t x, std::size_t y) { return rgba.data() + (y * width + x) * 4; };
  std::uint64_t high = 0;
  for (std::size_t rb = 0; rb < 4; ++rb) {
    const Band r = band(rb, 4, height);
    std::array<std::uint64_t, 9> cell{};
    for (std::size_t cb = 0; cb < 9; ++cb) {
      const Band c = band(cb, 9, width);
      const std::size_t sy = std::max<std::size_t>((r.end - r.start) / 4, 1);
      const std::size_t sx = std::max<std::size_t>((c.end - c.start) / 4, 1);
      std::uint64_t sum = 0, count = 0;
      for (std::size_t y = r.start; y < r.end; y += sy)
        for (std::size_t x = c.start; x < c.end; x += sx, ++count) {
          const std::uint8_t* p = px(x, y);
          sum += (2u * p[0] + 5u * p[1] + p[2]) >> 3;
        }
      cell[cb] = sum / count;
    }
    for (std::size_t j = 0; j < 8; ++j) high = (high << 1) | (cell[j] < cell[j + 1] ? 1 : 0);
  }
  std::uint64_t low = 0;
  for (std::size_t rb = 0; rb < 4; ++rb) {
    const Band r = band(rb, 4, height);
    for (std::size_t cb = 0; cb < 8; ++cb) {
      const Band c = band(cb, 8, width);
      const std::size_t sy = std::max<std::size_t>((r.end - r.start) / 8, 1);
      const std::size_t sx = std::max<std::size_t>((c.end - c.start) / 8, 1);
      std::uint32_t m = 2'135'587'861u;
      for (std::size_t y = r.start; y < r.end; y += sy)
        for (std::size_t x = c.start; x < c.end; x += sx) {
          const std::uint8_t* p = px(x, y);
          const std::uint32_t rgb555 = ((p[0] >> 3u) << 10) | ((p[1] >> 3u) << 5) | (p[2] >> 3u);
          m = (m ^ rgb555) * 435u;
        }
      low = (low << 1) | ((m & 1u) ^ (m >> 31));
    }
  }
  return (high << 32) | low;
}

ByteVec encode_raw_video_frame_packet(ByteView rgba, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t seq, std::uint16_t frame_tag) {
  const std::size_t n = is_usable_rgba(rgba, width, height) ? pixel_count(width, height) * 4 : 0;
  return video_packet(VideoFrameCodec::RawRgba, true, width, height, seq, frame_tag, rgba.first(n));
}

ByteVec encode_video_frame_packet(ByteView rgba, std::uint32_t width, std::uint32_t height, std::uint32_t seq,
                                  std::uint16_t frame_tag, std::uint32_t short_side) {
  auto scaled = downscale_rgba_if_needed(rgba, width, height, short_side);
  if (scaled) rgba = scaled->rgba, width = scaled->width, height = scaled->height;
  const std::size_t n = is_usable_rgba(rgba, width, height) ? pixel_count(width, height) * 4 : 0;
  ByteVec z = compress_rgba_fast(rgba.first(n));
  if (!z.empty() && z.size() < n)
    return video_packet(VideoFrameCodec::ZlibRgba, true, width, height, seq, frame_tag, z);
  return video_packet(VideoFrameCodec::RawRgba, true, width, height, seq, frame_tag, rgba.first(n));
}

WanPacket encode_wan_rgb565_packet_quantized(ByteView rgba, std::uint32_t width, std::uint32_t height,
                                             std::uint32_t seq, std::uint16_t frame_tag, std::uint32_t short_side,
                                             std::uint8_t level, std::optional<Rgb565Frame> previous) {
  auto scaled = downscale_rgba_if_needed(rgba, width, height, short_side);
  if (scaled) rgba = scaled->rgba, width = scaled->width, height = scaled->height;
  if (!is_usable_rgba(rgba, width, height)) return {{}, std::move(previous), width, height, false};
  const std::size_t n = pixel_count(width, height);
  Rgb565Frame current{width, height, rgba_to_rgb565(rgba, n, level)};

  ByteVec payload;
  VideoFrameCodec codec = VideoFrameCodec::ZlibRgb565;
  bool keyframe = true;
  if (previous && previous->width == width && previous->height == height &&
      previous->pixels.size() == current.pixels.size()) {
    const DirtyRect d = compute_dirty_rect_rgb565(previous->pixels, current.pixels, width, height);
    if (d.changed == 0 || d.width == 0 || d.height == 0)
      return {{}, std::move(current), width, height, true};
    payload.assign(current.pixels.size(), 0);
    const std::size_t from = static_cast<std::size_t>(d.y) * width * 2;
    const std::size_t to = static_cast<std::size_t>(std::min(height, d.y + d.height)) * width * 2;
    for (std::size_t i = from; i < to; ++i) payload[i] = previous->pixels[i] ^ current.pixels[i];
    codec = VideoFrameCodec::ZlibRgb565Delta;
    keyframe = false;
  }
  const ByteVec z = zlib_compress(keyframe ? ByteView(current.pixels) : ByteView(payload), level > 2 ? 5 : 1);
  ByteVec packet = z.empty() ? encode_video_frame_packet(rgba, width, height, seq, frame_tag, 0)
                             : video_packet(codec, keyframe, width, height, seq, frame_tag, z);
  return {std::move(packet), std::move(current), width, height, false};
}

}  // namespace tavo::remote::video
