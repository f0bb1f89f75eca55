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
#include "platform/installed.hpp"
#include "platform/main_loop.hpp"
#include "platform/x11_capture.hpp"

namespace tavo::platform {
namespace {

constexpr std::uint32_t kMaxLongEdge = 1920;
constexpr std::uint32_t kMinSide = 16;
constexpr std::chrono::milliseconds kAvailabilityBound{800};

// Wakes every period (500 ms) while capture runs and asks the recorder itself whether it
// still records: a recorder that ended without saying so ends the capture there.
class HeartbeatTicker {
 public:
  ~HeartbeatTicker() {
    cancel();
    join();
  }
  void start(std::function<void()> tick, std::chrono::milliseconds period) {
    join();
    {
      std::lock_guard lock(mu_);
      cancelled_ = false;
    }
    thread_ = start_thread("tavo-capture-tick", [this, tick = std::move(tick), period] {
      std::unique_lock lock(mu_);
      while (!cv_.wait_for(lock, period, [&] { return cancelled_; })) {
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
  /// Waits for the ticking thread to end (after cancel()).
  void join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::thread thread_;
};

using PictureBuffer = std::shared_ptr<std::vector<std::uint8_t>>;

// The capture runs from a start until the recorder says it ended (its stop, a tick that
// finds it not recording) or the user stops it. Time without pictures never ends it: a
// still screen sends none, and a process stopped for a while (a debugger, a suspended
// machine, a main loop held by a slow disk) comes back to a recorder that still records.
struct InAppState {
  std::mutex mu;  // the picture, its size and sequence
  std::atomic<int> capturing{0};
  // The latest picture, handed to takers as it is: each sample is converted into a buffer
  // that nobody holds (a spare), so a picture is never written while it is read and a take
  // copies nothing. A buffer's last holder gives it back to the spares, two at most, so
  // that the next samples write into pages already mapped; one freed before that (stop,
  // low memory) goes when its holder lets go.
  PictureBuffer picture;
  std::uint32_t width = 0, height = 0, seq = 0;
  std::mutex spare_mu;  // the spares and their generation; taken after mu, never before it
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> spares;
  std::uint64_t generation = 0;
  std::mutex ticker_mu;  // starts and joins of the ticker
  HeartbeatTicker ticker;
  std::atomic<bool> shut_down{false};  // the program ends: no recorder starts again
};

constexpr std::size_t kSparePictures = 2;

// Drops the picture and the spares (under mu); what takers hold goes when they let go.
void free_pictures(InAppState& s) {
  s.picture.reset();
  s.width = s.height = 0;
  std::lock_guard lock(s.spare_mu);
  s.spares.clear();
  ++s.generation;
}

// A buffer for the next picture: a spare, else a new one; its last holder gives it back.
PictureBuffer spare_buffer(InAppState& s) {
  std::unique_ptr<std::vector<std::uint8_t>> b;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(s.spare_mu);
    generation = s.generation;
    if (!s.spares.empty()) {
      b = std::move(s.spares.back());
      s.spares.pop_back();
    }
  }
  if (!b) b = std::make_unique<std::vector<std::uint8_t>>();
  return PictureBuffer(b.release(), [&s, generation](std::vector<std::uint8_t>* v) {
    std::unique_ptr<std::vector<std::uint8_t>> back(v);
    std::lock_guard lock(s.spare_mu);
    if (s.generation == generation && s.spares.size() < kSparePictures) s.spares.push_back(std::move(back));
  });
}

InAppState& state() {
  // Never destroyed: screen_capture_shutdown() ends the threads that write into it, and
  // whoever comes later still meets it whole.
  static InAppState* s = new InAppState;
  return *s;
}

Installed<ScreenRecorder> g_recorder;

std::shared_ptr<ScreenRecorder> recorder() {
  return g_recorder.get([] { return make_x11_screen_recorder(); });
}

void stop_inapp_state() {
  InAppState& s = state();
  {
    std::lock_guard lock(s.mu);
    s.capturing.store(0, std::memory_order_release);
  }
  s.ticker.cancel();
}

// The check itself runs on the main loop, where the recorder is used.
void heartbeat_check() {
  InAppState& s = state();
  if (s.capturing.load(std::memory_order_acquire) != 1) return;
  auto rec = recorder();
  if (!rec || !rec->recording()) stop_inapp_state();
}

void heartbeat_tick() {
  if (state().capturing.load(std::memory_order_acquire) == 1) MainLoop::shared().run_async(heartbeat_check);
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

// The sampling tables of one sample. An output pixel's source column comes from one of
// its coordinates and its source row from the other (which one depends on whether the
// orientation swaps the sides), so every source offset is a term of the output column
// plus a term of the output row.
struct SourceTables {
  std::vector<std::uint32_t> by_i;  // per output column: source column (o 1-4) or row (5-8)
  std::vector<std::uint32_t> by_j;  // per output row: source row (o 1-4) or column (5-8)
  bool swap = false;
};

SourceTables source_tables(std::int32_t o, std::uint32_t w, std::uint32_t h, std::uint32_t out_w,
                           std::uint32_t out_h) {
  SourceTables t;
  t.swap = o >= 5;
  const std::uint32_t wo = t.swap ? h : w, ho = t.swap ? w : h;
  t.by_i.resize(out_w);
  t.by_j.resize(out_h);
  for (std::uint32_t i = 0; i < out_w; ++i) {
    const auto x = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::uint64_t{i} * wo / out_w), wo - 1);
    const auto [c, r] = source_of(o, x, 0, w, h);  // y = 0 leaves the x-term exact
    t.by_i[i] = t.swap ? r : c;
  }
  for (std::uint32_t j = 0; j < out_h; ++j) {
    const auto y = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::uint64_t{j} * ho / out_h), ho - 1);
    const auto [c, r] = source_of(o, 0, y, w, h);
    t.by_j[j] = t.swap ? c : r;
  }
  return t;
}

// B, G, R, A bytes (a little-endian word) to R, G, B, 255.
inline std::uint32_t bgra_to_rgba(std::uint32_t v) {
  return (v & 0x0000FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16) | 0xFF000000u;
}
inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void store32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// Walks the output by rows, or, when the sides are swapped (an output row then walks down
// a source column), in bands of rows column by column, so that the neighbouring pixels a
// band reads from each source row stay in cache. `pixel(dst, i, j)` writes one pixel.
template <class Pixel>
void walk_output(const SourceTables& t, std::uint32_t out_w, std::uint32_t out_h, std::uint8_t* out,
                 Pixel&& pixel) {
  const std::size_t stride = std::size_t{out_w} * 4;
  if (!t.swap) {
    for (std::uint32_t j = 0; j < out_h; ++j) {
      std::uint8_t* dst = out + j * stride;
      for (std::uint32_t i = 0; i < out_w; ++i) pixel(dst + std::size_t{i} * 4, i, j);
    }
    return;
  }
  constexpr std::uint32_t kBand = 16;
  for (std::uint32_t j0 = 0; j0 < out_h; j0 += kBand) {
    const std::uint32_t j1 = std::min(out_h, j0 + kBand);
    for (std::uint32_t i = 0; i < out_w; ++i)
      for (std::uint32_t j = j0; j < j1; ++j) pixel(out + j * stride + std::size_t{i} * 4, i, j);
  }
}

void convert_bgra(const CaptureSample& in, const SourceTables& t, std::uint32_t out_w, std::uint32_t out_h,
                  std::uint8_t* out) {
  // Byte offsets: a column term is 4 bytes a pixel, a row term a stride.
  std::vector<std::size_t> off_i(out_w), off_j(out_h);
  for (std::uint32_t i = 0; i < out_w; ++i) off_i[i] = t.swap ? t.by_i[i] * in.stride0 : std::size_t{t.by_i[i]} * 4;
  for (std::uint32_t j = 0; j < out_h; ++j) off_j[j] = t.swap ? std::size_t{t.by_j[j]} * 4 : t.by_j[j] * in.stride0;
  const std::uint8_t* base = in.plane0;
  walk_output(t, out_w, out_h, out, [&](std::uint8_t* dst, std::uint32_t i, std::uint32_t j) {
    store32(dst, bgra_to_rgba(load32(base + off_i[i] + off_j[j])));
  });
}

void convert_bgra_upright(const CaptureSample& in, std::uint32_t w, std::uint32_t h, std::uint8_t* out) {
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* src = in.plane0 + std::size_t{y} * in.stride0;
    std::uint8_t* dst = out + std::size_t{y} * w * 4;
    for (std::uint32_t x = 0; x < w; ++x)
      store32(dst + std::size_t{x} * 4, bgra_to_rgba(load32(src + std::size_t{x} * 4)));
  }
}

void convert_nv12(const CaptureSample& in, const SourceTables& t, std::uint32_t w, std::uint32_t h,
                  std::uint32_t out_w, std::uint32_t out_h, bool full, std::uint8_t* out) {
  // Luma at row x stride0 + column; the chroma pair of a 2 x 2 block at its half row and
  // even column, both kept inside the plane for odd sizes.
  struct Terms {
    std::size_t luma, chroma;
  };
  auto column = [&](std::uint32_t c) { return Terms{c, std::min<std::size_t>(c & ~1u, (w & ~1u) - 2)}; };
  auto row = [&](std::uint32_t r) {
    return Terms{std::size_t{r} * in.stride0, std::min<std::size_t>(r / 2, h / 2 - 1) * in.stride1};
  };
  std::vector<Terms> ti(out_w), tj(out_h);
  for (std::uint32_t i = 0; i < out_w; ++i) ti[i] = t.swap ? row(t.by_i[i]) : column(t.by_i[i]);
  for (std::uint32_t j = 0; j < out_h; ++j) tj[j] = t.swap ? column(t.by_j[j]) : row(t.by_j[j]);
  walk_output(t, out_w, out_h, out, [&](std::uint8_t* dst, std::uint32_t i, std::uint32_t j) {
    const std::uint8_t* cc = in.plane1 + ti[i].chroma + tj[j].chroma;
    yuv_to_rgba(in.plane0[ti[i].luma + tj[j].luma], cc[0], cc[1], full, dst);
  });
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

void set_screen_recorder(std::shared_ptr<ScreenRecorder> r) { g_recorder.set(std::move(r), true); }

bool screen_capture_is_capturing() {
  return frame_ring_producer_live() || state().capturing.load(std::memory_order_acquire) == 1;
}

bool screen_capture_picture_is_current(std::uint32_t width, std::uint32_t height) {
  if (frame_ring_producer_live()) return true;
  auto rec = recorder();
  const auto screen = rec ? rec->screen_size() : std::nullopt;
  if (!screen) return true;
  return inapp_picture_size(screen->first, screen->second, 1) == std::pair{width, height};
}

Result<void> screen_capture_start(const CaptureTimings& timings) {
  if (state().shut_down.load(std::memory_order_acquire)) return fail("SCREEN_CAPTURE_ENDED: the program is ending");
  if (screen_capture_is_capturing()) {
    if (map_frame_ring() != nullptr) frame_ring_request_keyframe();
    return {};
  }
  // Written on the loop before the answer, read only after an answer in time.
  auto refused = std::make_shared<std::string>();
  const auto refuse = [refused](Completion& done, std::string why) {
    *refused = std::move(why);
    done.complete(false);
  };
  const auto refusal_of = [](ScreenRecorder& rec) {
    std::string why = rec.refusal();
    return why.empty() ? std::string(kScreenShareDeclined) : why;
  };
  const CompletionAnswer answer = MainLoop::shared().await_completion(
      timings.start_bound,
      [period = timings.heartbeat_period, refuse, refusal_of](Completion done) {
        // A caller that gave up before the recorder was asked has been told no capture.
        if (done.abandoned()) return;
        if (state().shut_down.load(std::memory_order_acquire)) {
          return refuse(done, "SCREEN_CAPTURE_ENDED: the program is ending");
        }
        auto rec = recorder();
        // This build's only recorder is the X11 grabber of the display DISPLAY names.
        if (!rec) return refuse(done, "SCREEN_DISPLAY_MISSING: there is no screen to share: no X display is named (DISPLAY)");
        if (!rec->available()) return refuse(done, refusal_of(*rec));
        if (!rec->start(screen_capture_deliver_sample, [] { stop_inapp_state(); })) {
          stop_inapp_state();
          return refuse(done, refusal_of(*rec));
        }
        InAppState& s = state();
        s.capturing.store(1, std::memory_order_release);
        {
          std::lock_guard lock(s.ticker_mu);
          s.ticker.start(heartbeat_tick, period);
        }
        done.complete(true);
      },
      [](bool started) {
        // The caller was told there is no capture: a recorder that started after the bound
        // would otherwise record unseen and keep the device's screen shared.
        if (!started) return;
        stop_inapp_state();
        if (auto rec = recorder(); rec && rec->recording()) rec->stop();
      });
  if (!answer.in_time) {
    return fail("SCREEN_RECORDER_TIMEOUT: the screen recorder did not start within " +
                std::to_string(timings.start_bound.count() / 1000) + " s");
  }
  if (!answer.value) return fail(*refused);
  return {};
}

void screen_capture_shutdown() {
  InAppState& s = state();
  s.shut_down.store(true, std::memory_order_release);
  stop_inapp_state();
  // The recorder's thread writes into the picture; it ends before anything it uses.
  if (auto rec = g_recorder.exchange(nullptr)) rec->stop();
  {
    std::lock_guard lock(s.ticker_mu);
    s.ticker.join();
  }
  std::lock_guard lock(s.mu);
  free_pictures(s);
}

void screen_capture_stop() {
  frame_ring_request_stop();
  InAppState& s = state();
  stop_inapp_state();
  {
    // The heartbeat's thread ends with the capture, not only with the program.
    std::lock_guard lock(s.ticker_mu);
    s.ticker.join();
  }
  {
    std::lock_guard lock(s.mu);
    free_pictures(s);
  }
  if (auto rec = recorder(); rec && rec->recording()) rec->stop();
}

bool screen_capture_available() {
  auto ask = [] {
    auto rec = recorder();
    return rec && rec->available();
  };
  auto answer = std::make_shared<std::atomic<bool>>(false);
  if (MainLoop::shared().run_bounded(kAvailabilityBound, [answer, ask] { answer->store(ask()); }))
    return answer->load();
  return ask();  // the main loop is busy: asked here instead
}

std::optional<CapturedRgba> screen_capture_take_rgba(std::uint32_t after, const PictureBuffer& scratch) {
  if (scratch) {
    if (auto f = frame_ring_take_raw_rgba(after, *scratch)) return CapturedRgba{*f, scratch};
  }
  InAppState& s = state();
  std::lock_guard lock(s.mu);
  if (!s.picture || s.seq == 0 || s.width == 0 || s.height == 0 || (after != 0 && s.seq <= after))
    return std::nullopt;
  return CapturedRgba{{s.width, s.height, s.seq}, s.picture};
}

std::optional<RingRgbaFrame> screen_capture_peek(std::uint32_t after) {
  if (auto f = frame_ring_peek_raw(after)) return f;
  InAppState& s = state();
  std::lock_guard lock(s.mu);
  if (!s.picture || s.seq == 0 || s.width == 0 || s.height == 0 || (after != 0 && s.seq <= after))
    return std::nullopt;
  return RingRgbaFrame{s.width, s.height, s.seq};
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
  if (s.capturing.load(std::memory_order_acquire) == 0 && s.picture) free_pictures(s);
}

void screen_capture_deliver_sample(const CaptureSample& in) {
  const std::uint32_t w = in.width, h = in.height;
  if (w < 2 || h < 2) return;
  InAppState& s = state();
  const bool bgra = in.format == SampleFormat::bgra;
  const bool nv12 = in.format == SampleFormat::nv12_video || in.format == SampleFormat::nv12_full;
  if (!bgra && !nv12) return;
  if (in.plane0 == nullptr || (nv12 && in.plane1 == nullptr)) return;

  const std::int32_t o = effective_orientation(in.orientation);
  const auto [out_w, out_h] = inapp_picture_size(w, h, o);
  const bool upright = bgra && o == 1 && out_w == w && out_h == h;
  SourceTables tables;
  if (!upright) tables = source_tables(o, w, h, out_w, out_h);

  std::lock_guard lock(s.mu);
  const PictureBuffer target = spare_buffer(s);
  if (!resize_bytes(*target, std::size_t{out_w} * out_h * 4)) return;  // the previous picture stays
  std::uint8_t* out = target->data();
  if (upright) {
    convert_bgra_upright(in, w, h, out);
  } else if (bgra) {
    convert_bgra(in, tables, out_w, out_h, out);
  } else {
    convert_nv12(in, tables, w, h, out_w, out_h, in.format == SampleFormat::nv12_full, out);
  }
  s.picture = target;
  s.width = out_w;
  s.height = out_h;
  s.seq = (s.seq == 0 || s.seq == 0xFFFFFFFFu) ? 1 : s.seq + 1;
}

}  // namespace tavo::platform
