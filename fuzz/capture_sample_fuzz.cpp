// A recorder's sample carries the sizes, strides and orientation its source reported (the
// X server's screen geometry here): every combination converts inside the sample's planes
// and yields a picture of the announced size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/screen_capture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 12) return 0;
  namespace p = tavo::platform;
  p::CaptureSample s;
  s.format = static_cast<p::SampleFormat>(data[0] % 4);
  s.width = data[1] | ((std::uint32_t{data[2]} & 0x0Fu) << 8);  // up to 4,095
  s.height = data[3] | ((std::uint32_t{data[4]} & 0x0Fu) << 8);
  std::int32_t orientation = 0;
  std::memcpy(&orientation, data + 5, 4);
  s.orientation = orientation;
  const std::size_t pad0 = data[9] % 16, pad1 = data[10] % 16;
  const bool nv12 = s.format == p::SampleFormat::nv12_video || s.format == p::SampleFormat::nv12_full;
  s.stride0 = (nv12 ? std::size_t{s.width} : std::size_t{s.width} * 4) + pad0;
  s.stride1 = ((std::size_t{s.width} + 1) & ~std::size_t{1}) + pad1;
  // Planes exactly as large as the sizes say, filled from the input.
  std::vector<std::uint8_t> plane0(s.stride0 * s.height), plane1(s.stride1 * ((s.height + 1) / 2));
  for (std::size_t i = 0; i < plane0.size(); ++i) plane0[i] = data[11 + i % (size - 11)];
  for (std::size_t i = 0; i < plane1.size(); ++i) plane1[i] = data[11 + (i * 7) % (size - 11)];
  s.plane0 = plane0.data();
  s.plane1 = plane1.data();
  p::screen_capture_deliver_sample(s);
  if (s.width < 2 || s.height < 2 || s.format == p::SampleFormat::other) return 0;
  const auto f = p::screen_capture_take_rgba(0, std::make_shared<std::vector<std::uint8_t>>());
  const auto [w, h] = p::inapp_picture_size(s.width, s.height, s.orientation);
  if (!f || !f->rgba || f->frame.width != w || f->frame.height != h || f->rgba->size() != std::size_t{w} * h * 4)
    __builtin_trap();
  return 0;
}
