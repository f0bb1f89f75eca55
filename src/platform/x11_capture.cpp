#include "platform/x11_capture.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread.hpp"

namespace tavo::platform {
namespace {

constexpr int kConnectAttempts = 3;
constexpr auto kConnectPause = std::chrono::milliseconds(20);

std::string unreachable(const std::string& display) {
  return "SCREEN_DISPLAY_UNREACHABLE: the X display " + display +
         " (DISPLAY) could not be reached: no X server answers there, or it refused this program";
}

// One connection to the server and the root window of its screen, shared by the recorder
// and its grabbing thread (xcb connections may be used from several threads).
class XConnection {
 public:
  /// Connected, or null. An X server resets when its last client leaves and refuses
  /// connections meanwhile; the next attempt waits until it is back (a few hundred ms).
  /// A display that nobody serves refuses every attempt at once.
  static std::shared_ptr<XConnection> open(const std::string& display) {
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(kConnectPause);
      int screen_no = 0;
      xcb_connection_t* c = xcb_connect(display.c_str(), &screen_no);
      if (c != nullptr && xcb_connection_has_error(c) == 0) return std::shared_ptr<XConnection>(new XConnection(c, screen_no));
      if (c != nullptr) xcb_disconnect(c);
    }
    return nullptr;
  }
  ~XConnection() { xcb_disconnect(conn_); }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  xcb_connection_t* get() const { return conn_; }
  int screen_no() const { return screen_no_; }
  bool failed() const { return xcb_connection_has_error(conn_) != 0; }
  /// The screen's root window, or none when the display has no such screen.
  const xcb_screen_t* screen() const {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen_no_ && it.rem > 0; ++i) xcb_screen_next(&it);
    return it.rem > 0 ? it.data : nullptr;
  }
  /// The root window's size now (RandR changes it at any time); none when not asked.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> root_size(xcb_window_t root) const {
    xcb_generic_error_t* err = nullptr;
    auto* geometry = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, root), &err);
    std::free(err);
    if (geometry == nullptr) return std::nullopt;
    const std::pair<std::uint16_t, std::uint16_t> size{geometry->width, geometry->height};
    std::free(geometry);
    return size;
  }

 private:
  XConnection(xcb_connection_t* c, int screen_no) : conn_(c), screen_no_(screen_no) {}
  xcb_connection_t* conn_;
  int screen_no_;
};

// What a grab needs on the recorder's connection; owned by the grabbing thread.
class RootGrabber {
 public:
  /// The grabber, or none with why not in `refusal` ("CODE: text").
  static std::unique_ptr<RootGrabber> open(std::shared_ptr<XConnection> x, const std::string& display,
                                           std::string& refusal) {
    auto g = std::unique_ptr<RootGrabber>(new RootGrabber);
    g->x_ = std::move(x);
    g->conn_ = g->x_->get();
    const xcb_setup_t* setup = xcb_get_setup(g->conn_);
    const auto unsupported = [&](std::string what) {
      refusal = "SCREEN_FORMAT_UNSUPPORTED: the X screen of " + display + " " + what +
                ", which cannot be shared (24-bit colour in 32-bit pixels, least significant byte first, can)";
      return nullptr;
    };
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return unsupported("stores its pixels most significant byte first");
    const xcb_screen_t* screen = g->x_->screen();
    if (screen == nullptr) {
      refusal = "SCREEN_DISPLAY_UNREACHABLE: the X display " + display + " has no screen " +
                std::to_string(g->x_->screen_no());
      return nullptr;
    }
    g->root_ = screen->root;
    g->width_ = screen->width_in_pixels;
    g->height_ = screen->height_in_pixels;
    // Only 32-bit pixels of a 24- or 32-bit visual are taken as B, G, R, X.
    bool four_bytes = false;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f))
      if (f.data->depth == screen->root_depth) four_bytes = f.data->bits_per_pixel == 32;
    if (!four_bytes || screen->root_depth < 24) {
      return unsupported("has " + std::to_string(screen->root_depth) + "-bit colour");
    }
    if (g->width_ < 2 || g->height_ < 2) return unsupported("is smaller than 2 x 2 pixels");
    g->try_shared_memory();
    return g;
  }

  ~RootGrabber() { release_shared_memory(); }

  /// Grabs the root window and hands it to `sink`; false when the connection failed.
  bool grab(const ScreenRecorder::SampleSink& sink) {
    // The root window takes the screen's size, which RandR changes at any time: a grab of
    // the old size would fail (smaller screen) or show a corner of it (larger one), and the
    // last picture of the old size would stand for the screen.
    const auto size = x_->root_size(root_);
    if (!size) return !x_->failed();
    const auto [width, height] = *size;
    if (width != width_ || height != height_) resize(width, height);
    if (width_ < 2 || height_ < 2) return true;
    CaptureSample s;
    s.format = SampleFormat::bgra;
    s.width = width_;
    s.height = height_;
    s.stride0 = std::size_t{width_} * 4;
    if (shm_addr_ != nullptr) {
      xcb_generic_error_t* err = nullptr;
      auto cookie = xcb_shm_get_image(conn_, root_, 0, 0, width_, height_, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                      shm_seg_, 0);
      auto* reply = xcb_shm_get_image_reply(conn_, cookie, &err);
      std::free(err);
      if (reply == nullptr) return xcb_connection_has_error(conn_) == 0;
      std::free(reply);
      s.plane0 = static_cast<const std::uint8_t*>(shm_addr_);
      sink(s);
      return true;
    }
    xcb_generic_error_t* err = nullptr;
    auto* reply = xcb_get_image_reply(
        conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0, width_, height_, ~0u), &err);
    std::free(err);
    if (reply == nullptr) return xcb_connection_has_error(conn_) == 0;
    if (static_cast<std::size_t>(xcb_get_image_data_length(reply)) >= s.stride0 * height_) {
      s.plane0 = xcb_get_image_data(reply);
      sink(s);
    }
    std::free(reply);
    return true;
  }

 private:
  RootGrabber() = default;

  // A new size: the shared segment of the old one goes, one of the new size is tried.
  void resize(std::uint16_t width, std::uint16_t height) {
    release_shared_memory();
    width_ = width;
    height_ = height;
    if (width_ >= 2 && height_ >= 2) try_shared_memory();
  }

  void release_shared_memory() {
    if (shm_seg_ != 0) xcb_shm_detach(conn_, shm_seg_);
    if (shm_addr_ != nullptr) ::shmdt(shm_addr_);
    shm_seg_ = 0;
    shm_addr_ = nullptr;
  }

  void try_shared_memory() {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_shm_id);
    if (ext == nullptr || ext->present == 0) return;
    const std::size_t size = std::size_t{width_} * height_ * 4;
    const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return;
    void* addr = ::shmat(id, nullptr, SHM_RDONLY);
    if (addr == reinterpret_cast<void*>(-1)) {
      ::shmctl(id, IPC_RMID, nullptr);
      return;
    }
    const xcb_shm_seg_t seg = xcb_generate_id(conn_);
    xcb_generic_error_t* err = xcb_request_check(conn_, xcb_shm_attach_checked(conn_, seg, static_cast<std::uint32_t>(id), 0));
    // Marked for removal at once: the segment goes when both sides have let go of it.
    ::shmctl(id, IPC_RMID, nullptr);
    if (err != nullptr) {
      std::free(err);
      ::shmdt(addr);
      return;
    }
    shm_addr_ = addr;
    shm_seg_ = seg;
  }

  std::shared_ptr<XConnection> x_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  std::uint16_t width_ = 0, height_ = 0;
  void* shm_addr_ = nullptr;
  xcb_shm_seg_t shm_seg_ = 0;
};

class X11Recorder final : public ScreenRecorder {
 public:
  X11Recorder(std::string display, unsigned fps) : display_(std::move(display)), fps_(fps == 0 ? 1 : fps) {}
  ~X11Recorder() override { stop(); }

  bool available() override {
    const bool ok = connection() != nullptr;
    refusal_ = ok ? std::string() : unreachable(display_);
    return ok;
  }

  std::string refusal() override { return refusal_; }

  bool start(SampleSink sink, std::function<void()> stopped) override {
    std::lock_guard lock(start_mu_);
    if (running_.load(std::memory_order_acquire)) return true;
    join();
    auto x = connection();
    if (!x) {
      refusal_ = unreachable(display_);
      return false;
    }
    auto grabber = RootGrabber::open(std::move(x), display_, refusal_);
    if (!grabber) return false;
    {
      std::lock_guard l(mu_);
      stop_ = false;
    }
    running_.store(true, std::memory_order_release);
    thread_ = start_thread("tavo-x11-capture", [this, g = std::move(grabber), sink = std::move(sink),
                                                stopped = std::move(stopped)] {
      const auto period = std::chrono::microseconds(1'000'000 / fps_);
      auto next = std::chrono::steady_clock::now();
      for (;;) {
        if (!g->grab(sink)) {
          running_.store(false, std::memory_order_release);
          stopped();
          return;
        }
        next += period;
        std::unique_lock l(mu_);
        if (cv_.wait_until(l, next, [&] { return stop_; })) break;
      }
      running_.store(false, std::memory_order_release);
    });
    return true;
  }

  void stop() override {
    std::lock_guard lock(start_mu_);
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    join();
  }

  bool recording() override { return running_.load(std::memory_order_acquire); }

  std::optional<std::pair<std::uint32_t, std::uint32_t>> screen_size() override {
    std::shared_ptr<XConnection> x;
    {
      std::lock_guard lock(conn_mu_);
      x = conn_;
    }
    if (!x || x->failed()) return std::nullopt;
    const xcb_screen_t* screen = x->screen();
    if (screen == nullptr) return std::nullopt;
    const auto size = x->root_size(screen->root);
    if (!size) return std::nullopt;
    return std::pair<std::uint32_t, std::uint32_t>{size->first, size->second};
  }

 private:
  // The connection, opened on first use and kept for the recorder's life (opened again
  // only once it failed): between the question whether the server answers and the grab,
  // and between one capture and the next, the server never sees this program leave.
  std::shared_ptr<XConnection> connection() {
    std::lock_guard lock(conn_mu_);
    if (!conn_ || conn_->failed()) conn_ = XConnection::open(display_);
    return conn_;
  }

  void join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  const std::string display_;
  const unsigned fps_;
  std::string refusal_;  // on the main loop, where available and start run
  std::mutex conn_mu_;
  std::shared_ptr<XConnection> conn_;
  std::mutex start_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace

std::shared_ptr<ScreenRecorder> make_x11_screen_recorder(std::optional<std::string> display, unsigned fps) {
  if (!display) {
    const char* env = std::getenv("DISPLAY");
    if (env == nullptr || *env == '\0') return nullptr;
    display = env;
  }
  return std::make_shared<X11Recorder>(std::move(*display), fps);
}

}  // namespace tavo::platform
