#include "platform/frame_ring.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "base/atomic_file.hpp"
#include "base/unique_fd.hpp"
#include "platform/app_group.hpp"
#include "platform/frame_ring_layout.hpp"
#include "platform/mono_clock.hpp"
#include "platform/ring_words.hpp"

namespace tavo::platform {
namespace {

using namespace ring;

constexpr std::uint64_t kOpenRetryMs = 2000;
constexpr std::uint64_t kStaleAfterMs = 3000;
constexpr int kRawAttempts = 3;
constexpr int kEncodedAttempts = 4;

// The one mapping of this process.
std::mutex g_map_mu;
std::uint8_t* g_ring = nullptr;
std::uint64_t g_last_open_attempt = 0;

// The system's notification centre of the phone has no counterpart here: the requests
// stay in the file's words, which the producer watches.
void post_notification(std::string_view /*name*/) {}
constexpr std::string_view kRequestIdr = "com.tavovm.remote.replaykit.request_idr";
constexpr std::string_view kRequestStop = "com.tavovm.remote.replaykit.request_stop";

std::uint8_t* open_and_map() {
  auto path = frame_ring_path();
  if (!path) return nullptr;
  (void)create_private_directories(path->parent_path());
  UniqueFd fd(::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return nullptr;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < kFileSize) {
    if (::ftruncate(fd.get(), static_cast<off_t>(kFileSize)) != 0) return nullptr;
  }
  void* p = ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) return nullptr;
  auto* ring = static_cast<std::uint8_t*>(p);
  init_frame_ring_header(ring);
  return ring;
}

// Live test with the reset of a stale active flag.
bool producer_live(std::uint8_t* r) {
  if (r == nullptr) return false;
  if (load_acquire(r, kMagicAt) != kMagic || load_acquire(r, kVersionAt) != kVersion) return false;
  const std::uint32_t active = load_acquire(r, kProducerActiveAt);
  if (active == 0) return false;
  const std::uint64_t beat = load_acquire64(r, kHeartbeatAt);
  const std::uint64_t now = monotonic_raw_ms();
  if (beat != 0 && (beat > now || now - beat < kStaleAfterMs)) return true;
  (void)compare_exchange(r, kProducerActiveAt, active, 0);
  return false;
}

void count_keyframe_request(std::uint8_t* r) {
  init_frame_ring_header(r);
  if (fetch_add(r, kKeyframeRequestsAt, 1) == 0xFFFFFFFFu) (void)fetch_add(r, kKeyframeRequestsAt, 1);
}

struct SlotFields {
  std::uint32_t seq = 0, width = 0, height = 0, codec = 0, keyframe = 0, size = 0;
  std::uint32_t word24 = 0;  // rotation of an encoded slot, full_range of the raw slot
};

// One consistent copy of a slot's data, or none. `valid` judges the fields before any
// byte is copied; `attempts` bounds the retries of a copy torn by the producer.
template <class Valid>
std::optional<std::pair<SlotFields, HeapBytes>> read_slot(std::uint8_t* slot, int attempts, Valid valid) {
  for (int i = 0; i < attempts; ++i) {
    const std::uint32_t before = load_acquire(slot, kSlotSeqlockAt);
    if (before == 0 || (before & 1u) != 0) return std::nullopt;
    SlotFields f;
    f.seq = load_relaxed(slot, kSlotSeqAt);
    f.width = load_relaxed(slot, kSlotWidthAt);
    f.height = load_relaxed(slot, kSlotHeightAt);
    f.codec = load_relaxed(slot, kSlotCodecAt);
    f.keyframe = load_relaxed(slot, kSlotKeyframeAt);
    f.word24 = load_relaxed(slot, kSlotRotationAt);
    f.size = load_relaxed(slot, kSlotSizeAt);
    if (!valid(f)) return std::nullopt;
    HeapBytes data = heap_alloc(f.size);
    if (!data) return std::nullopt;
    std::memcpy(data.get(), slot + kSlotHeaderSize, f.size);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (load_acquire(slot, kSlotSeqlockAt) == before) return std::make_pair(f, std::move(data));
  }
  return std::nullopt;
}

bool valid_encoded(const SlotFields& f) {
  return f.seq != 0 && f.size >= 1 && f.size <= kEncodedSlotCapacity && f.width != 0 && f.height != 0;
}

RingVideoFrame video_frame(const SlotFields& f, HeapBytes data, std::uint32_t seq) {
  RingVideoFrame out;
  out.width = f.width;
  out.height = f.height;
  out.seq = seq;
  out.rotation = static_cast<std::uint16_t>(f.word24 % 360);
  out.keyframe = f.keyframe != 0;
  out.codec_one = f.codec == 1;
  out.data = std::move(data);
  out.size = f.size;
  return out;
}

}  // namespace

std::optional<std::filesystem::path> frame_ring_path() {
  auto dir = app_group_container();
  if (!dir) return std::nullopt;
  return *dir / kFolder / kFileName;
}

std::uint8_t* map_frame_ring() {
  {
    std::lock_guard lock(g_map_mu);
    if (g_ring != nullptr) return g_ring;
    const std::uint64_t t = monotonic_raw_ms() + 1;
    if (g_last_open_attempt != 0 && t < g_last_open_attempt + kOpenRetryMs) return nullptr;
    g_last_open_attempt = t;
  }
  std::uint8_t* fresh = open_and_map();
  if (fresh == nullptr) return nullptr;
  std::lock_guard lock(g_map_mu);
  if (g_ring != nullptr) {
    ::munmap(fresh, kFileSize);
    return g_ring;
  }
  g_ring = fresh;
  return g_ring;
}

void release_frame_ring() {
  std::uint8_t* held = nullptr;
  {
    std::lock_guard lock(g_map_mu);
    held = std::exchange(g_ring, nullptr);
    g_last_open_attempt = 0;
  }
  if (held != nullptr) ::munmap(held, kFileSize);
}

void init_frame_ring_header(std::uint8_t* r) {
  if (load_acquire(r, kMagicAt) == kMagic && load_acquire(r, kVersionAt) == kVersion) return;
  store_release(r, kEncodedSlotCountAt, kEncodedSlotCount);
  store_release(r, kEncodedSlotCapacityAt, kEncodedSlotCapacity);
  store_release(r, kResyncSlotCapacityAt, kResyncSlotCapacity);
  store_release(r, kRawSlotCapacityAt, kRawSlotCapacity);
  store_release(r, kVersionAt, kVersion);
  store_release(r, kMagicAt, kMagic);
}

bool frame_ring_producer_live() { return producer_live(map_frame_ring()); }

void frame_ring_request_keyframe() {
  std::uint8_t* r = map_frame_ring();
  if (r == nullptr) return;
  count_keyframe_request(r);
  post_notification(kRequestIdr);
}

void frame_ring_set_video_stream_hints(std::uint32_t a, std::uint32_t b, bool flag) {
  std::uint8_t* r = map_frame_ring();
  if (r == nullptr) return;
  init_frame_ring_header(r);
  store_release(r, kVideoHintAAt, a);
  store_release(r, kVideoHintBAt, b);
  store_release(r, kVideoHintFlagAt, flag ? 1 : 0);
}

std::uint32_t frame_ring_latest_video_seq() {
  std::uint8_t* r = map_frame_ring();
  return producer_live(r) ? load_acquire(r, kLatestVideoSeqAt) : 0;
}

std::uint32_t frame_ring_capture_seq() {
  std::uint8_t* r = map_frame_ring();
  return producer_live(r) ? load_acquire(r, kCaptureSeqAt) : 0;
}

void frame_ring_request_stop() {
  std::uint8_t* r = map_frame_ring();
  if (r == nullptr) return;
  store_release(r, kStopRequestedAt, 1);
  post_notification(kRequestStop);
}

std::optional<RingVideoFrame> frame_ring_take_video_frame(std::uint32_t after) {
  std::uint8_t* r = map_frame_ring();
  if (!producer_live(r)) return std::nullopt;
  const std::uint32_t head = load_acquire(r, kLatestVideoSeqAt);
  if (after != 0) {
    if (head <= after) return std::nullopt;
    if (head - after < kEncodedSlotCount) {
      const std::uint32_t want = after + 1;
      auto copy = read_slot(r + encoded_slot_at(want % kEncodedSlotCount), kEncodedAttempts, valid_encoded);
      if (!copy || copy->first.seq != want) return std::nullopt;  // overwritten by a newer frame
      return video_frame(copy->first, std::move(copy->second), want);
    }
  }
  // Resync: the slot a consumer starts from, with a key-frame request.
  count_keyframe_request(r);
  auto copy = read_slot(r + kResyncSlotAt, kEncodedAttempts, valid_encoded);
  std::optional<RingVideoFrame> out;
  if (copy && (after == 0 || copy->first.seq > after))
    out = video_frame(copy->first, std::move(copy->second), std::max(copy->first.seq, head));
  post_notification(kRequestIdr);
  return out;
}

std::optional<RingRgbaFrame> frame_ring_take_raw_rgba(std::uint32_t after, std::vector<std::uint8_t>& rgba) {
  std::uint8_t* r = map_frame_ring();
  if (!producer_live(r)) return std::nullopt;
  if (after == 0) {
    count_keyframe_request(r);
    post_notification(kRequestIdr);
  }
  // Sizes are checked in 64 bits: a product that wraps in 32 must not pass for a small
  // frame whose conversion would then run past the copy.
  auto copy = read_slot(r + kRawSlotAt, kRawAttempts, [after](const SlotFields& f) {
    if (f.seq <= after) return false;
    if (f.width < 2 || f.height < 2 || (f.width & 1u) != 0 || (f.height & 1u) != 0) return false;
    const std::uint64_t need = std::uint64_t{f.width} * (std::uint64_t{f.height} + f.height / 2);
    return f.size <= kRawSlotCapacity && need == f.size;
  });
  if (!copy) return std::nullopt;
  const SlotFields& f = copy->first;
  if (!resize_bytes(rgba, std::size_t{f.width} * f.height * 4)) return std::nullopt;
  nv12_to_rgba(copy->second.get(), f.width, f.height, f.word24 != 0, rgba.data());
  return RingRgbaFrame{f.width, f.height, f.seq};
}

std::optional<RingRgbaFrame> frame_ring_peek_raw(std::uint32_t after) {
  std::uint8_t* r = map_frame_ring();
  if (!producer_live(r)) return std::nullopt;
  std::uint8_t* slot = r + kRawSlotAt;
  const std::uint32_t before = load_acquire(slot, kSlotSeqlockAt);
  if (before == 0 || (before & 1u) != 0) return std::nullopt;
  const RingRgbaFrame f{load_relaxed(slot, kSlotWidthAt), load_relaxed(slot, kSlotHeightAt),
                        load_relaxed(slot, kSlotSeqAt)};
  std::atomic_thread_fence(std::memory_order_acquire);
  if (load_acquire(slot, kSlotSeqlockAt) != before || f.seq <= after) return std::nullopt;
  return f;
}

void nv12_to_rgba(const std::uint8_t* nv12, std::uint32_t width, std::uint32_t height, bool full_range,
                  std::uint8_t* rgba) {
  const std::uint8_t* chroma = nv12 + std::size_t{width} * height;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* luma_row = nv12 + std::size_t{y} * width;
    const std::uint8_t* chroma_row = chroma + std::size_t{y / 2} * width;
    std::uint8_t* out = rgba + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x, out += 4)
      yuv_to_rgba(luma_row[x], chroma_row[x & ~1u], chroma_row[(x & ~1u) + 1], full_range, out);
  }
}

}  // namespace tavo::platform
