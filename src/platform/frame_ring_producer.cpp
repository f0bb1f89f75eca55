#include "platform/frame_ring_producer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/unique_fd.hpp"
#include "platform/frame_ring.hpp"
#include "platform/frame_ring_layout.hpp"
#include "platform/mono_clock.hpp"
#include "platform/ring_words.hpp"

namespace tavo::platform {
namespace {

using namespace ring;

std::uint32_t next_nonzero(std::uint32_t v) { return v == 0xFFFFFFFFu ? 1 : v + 1; }

// Writes one slot under its sequence word: odd while the fields and data change, the
// next even value once they are complete.
void write_slot(std::uint8_t* slot, std::uint32_t seq, std::uint32_t width, std::uint32_t height,
                std::uint32_t codec, std::uint32_t keyframe, std::uint32_t word24,
                std::span<const std::uint8_t> data) {
  const std::uint32_t lock = load_relaxed(slot, kSlotSeqlockAt);
  const std::uint32_t odd = (lock & 1u) != 0 ? lock + 2 : lock + 1;
  store_relaxed(slot, kSlotSeqlockAt, odd);
  std::atomic_thread_fence(std::memory_order_release);
  store_relaxed(slot, kSlotSeqAt, seq);
  store_relaxed(slot, kSlotWidthAt, width);
  store_relaxed(slot, kSlotHeightAt, height);
  store_relaxed(slot, kSlotCodecAt, codec);
  store_relaxed(slot, kSlotKeyframeAt, keyframe);
  store_relaxed(slot, kSlotRotationAt, word24);
  store_relaxed(slot, kSlotSizeAt, static_cast<std::uint32_t>(data.size()));
  std::memcpy(slot + kSlotHeaderSize, data.data(), data.size());
  std::uint32_t even = odd + 1;
  if (even == 0) even = 2;  // never 0: that reads as "never written"
  store_release(slot, kSlotSeqlockAt, even);
}

}  // namespace

Result<std::unique_ptr<FrameRingProducer>> FrameRingProducer::open(const std::filesystem::path& file) {
  auto failed = [&](int err) { return fail(fmt::format("ring file {}: {}", file.string(), std::strerror(err))); };
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return failed(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  if (static_cast<std::uint64_t>(st.st_size) < kFileSize && ::ftruncate(fd.get(), static_cast<off_t>(kFileSize)) != 0)
    return failed(errno);
  void* p = ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) return failed(errno);
  auto* ring = static_cast<std::uint8_t*>(p);
  init_frame_ring_header(ring);
  std::unique_ptr<FrameRingProducer> out(new FrameRingProducer(ring));
  out->raw_seq_ = load_acquire(ring, kCaptureSeqAt);
  out->video_seq_ = load_acquire(ring, kLatestVideoSeqAt);
  return out;
}

FrameRingProducer::~FrameRingProducer() { ::munmap(ring_, kFileSize); }

void FrameRingProducer::beat() {
  store_release64(ring_, kHeartbeatAt, monotonic_raw_ms());
  store_release(ring_, kProducerActiveAt, 1);
}

void FrameRingProducer::stop() { store_release(ring_, kProducerActiveAt, 0); }

Result<std::uint32_t> FrameRingProducer::publish_raw_nv12(std::uint32_t width, std::uint32_t height,
                                                          bool full_range, std::span<const std::uint8_t> nv12) {
  const std::uint64_t need = std::uint64_t{width} * (std::uint64_t{height} + height / 2);
  if (width < 2 || height < 2 || (width & 1u) != 0 || (height & 1u) != 0 || need > kRawSlotCapacity ||
      nv12.size() != need)
    return fail(fmt::format("INVALID_ARGUMENT: a raw frame of {}x{} with {} bytes does not fit the ring",
                            width, height, nv12.size()));
  raw_seq_ = next_nonzero(raw_seq_);
  write_slot(ring_ + kRawSlotAt, raw_seq_, width, height, 0, 0, full_range ? 1 : 0, nv12);
  store_release(ring_, kCaptureSeqAt, raw_seq_);
  return raw_seq_;
}

Result<std::uint32_t> FrameRingProducer::publish_raw_rgba(std::uint32_t width, std::uint32_t height,
                                                          std::span<const std::uint8_t> rgba) {
  if ((width & 1u) != 0 || (height & 1u) != 0 || rgba.size() != std::size_t{width} * height * 4)
    return fail(fmt::format("INVALID_ARGUMENT: {} RGBA bytes are no {}x{} frame", rgba.size(), width, height));
  const std::size_t n = std::size_t{width} * height * 3 / 2;
  if (n > kRawSlotCapacity) return publish_raw_nv12(width, height, false, {});
  if (!nv12_) nv12_ = std::make_unique<std::uint8_t[]>(kRawSlotCapacity);
  rgba_to_nv12(rgba.data(), width, height, nv12_.get());
  return publish_raw_nv12(width, height, false, {nv12_.get(), n});
}

Result<std::uint32_t> FrameRingProducer::publish_encoded(std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t codec, bool keyframe,
                                                         std::uint32_t rotation,
                                                         std::span<const std::uint8_t> data) {
  if (data.empty() || data.size() > kEncodedSlotCapacity || width == 0 || height == 0)
    return fail(fmt::format("INVALID_ARGUMENT: an encoded frame of {} bytes does not fit the ring", data.size()));
  video_seq_ = next_nonzero(video_seq_);
  write_slot(ring_ + encoded_slot_at(video_seq_ % kEncodedSlotCount), video_seq_, width, height, codec,
             keyframe ? 1 : 0, rotation, data);
  if (keyframe) write_slot(ring_ + kResyncSlotAt, video_seq_, width, height, codec, 1, rotation, data);
  store_release(ring_, kLatestVideoSeqAt, video_seq_);
  return video_seq_;
}

std::uint32_t FrameRingProducer::keyframe_requests() const { return load_acquire(ring_, kKeyframeRequestsAt); }

bool FrameRingProducer::stop_requested() const { return load_acquire(ring_, kStopRequestedAt) != 0; }

void rgba_to_nv12(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint8_t* nv12) {
  std::uint8_t* chroma = nv12 + std::size_t{width} * height;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* in = rgba + std::size_t{y} * width * 4;
    std::uint8_t* out = nv12 + std::size_t{y} * width;
    for (std::uint32_t x = 0; x < width; ++x, in += 4)
      out[x] = static_cast<std::uint8_t>(((66 * in[0] + 129 * in[1] + 25 * in[2] + 128) >> 8) + 16);
  }
  for (std::uint32_t y = 0; y < height; y += 2) {
    std::uint8_t* out = chroma + std::size_t{y / 2} * width;
    for (std::uint32_t x = 0; x < width; x += 2) {
      int r = 0, g = 0, b = 0;
      for (std::uint32_t dy = 0; dy < 2; ++dy)
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          const std::uint8_t* p = rgba + (std::size_t{y + dy} * width + x + dx) * 4;
          r += p[0], g += p[1], b += p[2];
        }
      r = (r + 2) / 4, g = (g + 2) / 4, b = (b + 2) / 4;
      out[x] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
      out[x + 1] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
  }
}

}  // namespace tavo::platform
