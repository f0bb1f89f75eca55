#include "platform/screen_capture.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread.hpp"
#include "platform/frame_ring.hpp"
#include "platform/mono_clock.hpp"
#include "platform/x11_capture.hpp"

namespace tavo::platform {
namespace {

constexpr std::uint64_t kStaleAfterMs = 3000;
constexpr std::uint32_t kMaxLongEdge = 1920;
constexpr std::uint32_t kMinSide = 16;
std::atomic<std::int64_t> g_tick_ms{500};

// Wakes every 500 ms while capture runs and refreshes the sign of life from the recorder
// itself, so a recorder that delivers nothing while the screen stands still stays live.
class HeartbeatTicker {
 public:
  ~HeartbeatTicker() {
    cancel();
    join();
  }
  void start(std::function<void()> tick) {
    join();
    {
      std::lock_guard lock(mu_);
      cancelled_ = false;
    }
    thread_ = start_thread("tavo-capture-tick", [this, tick = std::move(tick)] {
      std::unique_lock lock(mu_);
      while (!cv_.wait_for(lock, std::chrono::milliseconds(g_tick_ms.load()), [&] { return cancelled_; })) {
        lock.unlock();
        tick();
        lock.lock();
      }
    });
  }
  /// Ends the ticking without waiting (the tick itself may call it).
  void cancel() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }

 private:
  void join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::thread thread_;
};

struct InAppState {
  std::mutex mu;  // the picture, its size and sequence
  std::atomic<int> capturing{0};
  std::atomic<std::uint64_t> heartbeat{0};  // monotonic ms + 1 of the last sign of life
  HeapBytes buf;
  std::size_t cap = 0;
  std::uint32_t width = 0, height = 0, seq = 0;
  std::mutex ticker_mu;  // starts and joins of the ticker
  HeartbeatTicker ticker;
};

InAppState& state() {
  static InAppState s;
  return s;
}

std::mutex g_recorder_mu;
std::shared_ptr<ScreenRecorder> g_recorder;
bool g_recorder_fixed = false;

std::shared_ptr<ScreenRecorder> recorder() {
  std::lock_guard lock(g_recorder_mu);
  if (!g_recorder_fixed) {
    g_recorder_fixed = true;
    g_recorder = make_x11_screen_recorder();
  }
  return g_recorder;
}

std::uint64_t stamp() { return monotonic_raw_ms() + 1; }

bool inapp_live() {
  InAppState& s = state();
  if (s.capturing.load(std::memory_order_acquire) != 1) return false;
  const std::uint64_t beat = s.heartbeat.load(std::memory_order_acquire);
  const std::uint64_t now = monotonic_raw_ms();
  return beat != 0 && (beat > now || now - beat < kStaleAfterMs);
}

void stop_inapp_state() {
  InAppState& s = state();
  {
    std::lock_guard lock(s.mu);
    s.capturing.store(0, std::memory_order_release);
    s.heartbeat.store(0, std::memory_order_release);
  }
  s.ticker.cancel();
}

void heartbeat_tick() {
  InAppState& s = state();
  if (s.capturing.load(std::memory_order_acquire) != 1) return;
  auto rec = recorder();
  if (rec && rec->recording()) {
    s.heartbeat.store(stamp(), std::memory_order_release);
  } else if (s.capturing.load(std::memory_order_acquire) == 1) {
    stop_inapp_state();
  }
}

std::int32_t effective_orientation(std::int32_t o) { return o >= 1 && o <= 8 ? o : 1; }

// The source column and row of oriented position (x, y).
inline std::pair<std::uint32_t, std::uint32_t> source_of(std::int32_t o, std::uint32_t x, std::uint32_t y,
                                                         std::uint32_t w, std::uint32_t h) {
  switch (o) {
    case 2: return {w - 1 - x, y};
    case 3: return {w - 1 - x, h - 1 - y};
    case 4: return {x, h - 1 - y};
    case 5: return {y, x};
    case 6: return {y, h - 1 - x};
    case 7: return {w - 1 - y, h - 1 - x};
    case 8: return {w - 1 - y, x};
    default: return {x, y};
  }
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> inapp_picture_size(std::uint32_t width, std::uint32_t height,
                                                          std::int32_t orientation) {
  const std::int32_t o = effective_orientation(orientation);
  const bool swap = o >= 5;
  double wo = swap ? height : width;
  double ho = swap ? width : height;
  const double m = std::max(wo, ho);
  if (m > kMaxLongEdge) {
    wo *= kMaxLongEdge / m;
    ho *= kMaxLongEdge / m;
  }
  auto side = [](double v) {
    auto r = static_cast<std::uint32_t>(v + 0.5);
    return r < kMinSide ? kMinSide : (r & ~1u);
  };
  return {side(wo), side(ho)};
}

void set_screen_recorder(std::shared_ptr<ScreenRecorder> r) {
  std::lock_guard lock(g_recorder_mu);
  g_recorder = std::move(r);
  g_recorder_fixed = true;
}

bool screen_capture_is_capturing() {
  if (frame_ring_producer_live()) return true;
  InAppState& s = state();
  if (s.capturing.load(std::memory_order_acquire) == 0) return false;
  if (inapp_live()) return true;
  stop_inapp_state();
  return false;
}

bool screen_capture_start() {
  if (screen_capture_is_capturing()) {
    if (map_frame_ring() != nullptr) frame_ring_request_keyframe();
    return true;
  }
  auto rec = recorder();
  if (!rec || !rec->available()) return false;
  const bool started = rec->start(screen_capture_deliver_sample, [] { stop_inapp_state(); });
  if (!started) {
    stop_inapp_state();
    return false;
  }
  InAppState& s = state();
  s.heartbeat.store(stamp(), std::memory_order_release);
  s.capturing.store(1, std::memory_order_release);
  std::lock_guard lock(s.ticker_mu);
  s.ticker.start(heartbeat_tick);
  return true;
}

void screen_capture_stop() {
  frame_ring_request_stop();
  InAppState& s = state();
  stop_inapp_state();
  {
    std::lock_guard lock(s.mu);
    s.buf.reset();
    s.cap = 0;
    s.width = s.height = 0;
  }
  if (auto rec = recorder(); rec && rec->recording()) rec->stop();
}

bool screen_capture_available() {
  auto rec = recorder();
  return rec && rec->available();
}

std::optional<CapturedRgba> screen_capture_take_rgba(std::uint32_t after) {
  if (auto f = frame_ring_take_raw_rgba(after)) return f;
  InAppState& s = state();
  std::lock_guard lock(s.mu);
  if (!s.buf || s.seq == 0 || s.width == 0 || s.height == 0 || (after != 0 && s.seq <= after))
    return std::nullopt;
  const std::size_t n = std::size_t{s.width} * s.height * 4;
  HeapBytes copy = heap_alloc(n);
  if (!copy) return std::nullopt;
  std::memcpy(copy.get(), s.buf.get(), n);
  CapturedRgba out;
  out.width = s.width;
  out.height = s.height;
  out.seq = s.seq;
  out.rgba = std::move(copy);
  out.size = n;
  return out;
}

std::uint32_t screen_capture_latest_seq() {
  if (const std::uint32_t ring = frame_ring_capture_seq(); ring != 0) return ring;
  InAppState& s = state();
  std::lock_guard lock(s.mu);
  return s.seq;
}

void screen_capture_memory_warning() {
  InAppState& s = state();
  if (s.capturing.load(std::memory_order_acquire) == 1) return;
  std::lock_guard lock(s.mu);
  if (s.capturing.load(std::memory_order_acquire) == 0 && s.buf) {
    s.buf.reset();
    s.cap = 0;
    s.width = s.height = 0;
  }
}

void set_capture_heartbeat_period(std::chrono::milliseconds period) { g_tick_ms.store(period.count()); }

void screen_capture_deliver_sample(const CaptureSample& in) {
  const std::uint32_t w = in.width, h = in.height;
  if (w < 2 || h < 2) return;
  InAppState& s = state();
  s.heartbeat.store(stamp(), std::memory_order_release);
  const bool bgra = in.format == SampleFormat::bgra;
  const bool nv12 = in.format == SampleFormat::nv12_video || in.format == SampleFormat::nv12_full;
  if (!bgra && !nv12) return;
  if (in.plane0 == nullptr || (nv12 && in.plane1 == nullptr)) return;

  const std::int32_t o = effective_orientation(in.orientation);
  const bool swap = o >= 5;
  const std::uint32_t wo = swap ? h : w, ho = swap ? w : h;
  const auto [out_w, out_h] = inapp_picture_size(w, h, o);
  std::vector<std::uint32_t> xs(out_w), ys(out_h);
  for (std::uint32_t i = 0; i < out_w; ++i)
    xs[i] = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::uint64_t{i} * wo / out_w), wo - 1);
  for (std::uint32_t j = 0; j < out_h; ++j)
    ys[j] = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::uint64_t{j} * ho / out_h), ho - 1);
  const bool full = in.format == SampleFormat::nv12_full;

  std::lock_guard lock(s.mu);
  const std::size_t need = std::size_t{out_w} * out_h * 4;
  if (s.cap < need) {
    HeapBytes bigger = heap_alloc(need);
    if (!bigger) return;  // the previous picture stays
    s.buf = std::move(bigger);
    s.cap = need;
  }
  std::uint8_t* out = s.buf.get();
  if (bgra && o == 1 && out_w == w && out_h == h) {
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint8_t* src = in.plane0 + std::size_t{y} * in.stride0;
      std::uint8_t* dst = out + std::size_t{y} * w * 4;
      for (std::uint32_t x = 0; x < w; ++x, src += 4, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 255;
      }
    }
  } else {
    for (std::uint32_t j = 0; j < out_h; ++j) {
      std::uint8_t* dst = out + std::size_t{j} * out_w * 4;
      for (std::uint32_t i = 0; i < out_w; ++i, dst += 4) {
        const auto [c, r] = source_of(o, xs[i], ys[j], w, h);
        if (bgra) {
          const std::uint8_t* p = in.plane0 + std::size_t{r} * in.stride0 + std::size_t{c} * 4;
          dst[0] = p[2], dst[1] = p[1], dst[2] = p[0], dst[3] = 255;
        } else {
          const std::uint8_t luma = in.plane0[std::size_t{r} * in.stride0 + c];
          const std::size_t crow = std::min(r / 2, h / 2 - 1);
          const std::size_t ccol = std::min(c & ~1u, (w & ~1u) - 2);
          const std::uint8_t* cc = in.plane1 + crow * in.stride1 + ccol;
          yuv_to_rgba(luma, cc[0], cc[1], full, dst);
        }
      }
    }
  }
  s.width = out_w;
  s.height = out_h;
  s.seq = (s.seq == 0 || s.seq == 0xFFFFFFFFu) ? 1 : s.seq + 1;
}

}  // namespace tavo::platform
