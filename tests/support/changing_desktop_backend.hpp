#pragma once
// A Linux host device over the tests' files backend (uploads land in its folders) whose
// screen shows changing desktop content,
// as a person at work makes it: a still background, a text area where one character after
// another is typed (the lines scrolling when the area is full), and a window gliding
// across. A capture thread of its own makes a new picture `fps` times a second, remembers
// when each was made, and wakes the host. Each picture carries its capture number in a row
// of black and white blocks at the top left, which a decoder on the far side reads back
// (read_stamp) to tell the age of what it shows. With `text_starts_full` the text area is
// full from the first picture on, so its lines scroll (the whole area changes) every time
// a line is typed, as a busy terminal's do.

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/host_files_backend.hpp"

namespace tavo::test {

class ChangingDesktopBackend : public FilesHostBackend {
 public:
  using Clock = std::chrono::steady_clock;

  /// `root`: a fresh folder for the host's files.
  ChangingDesktopBackend(std::filesystem::path root, std::uint32_t w, std::uint32_t h, std::string host_id)
      : FilesHostBackend(std::move(root), "linux") {
    frame_width = w;
    frame_height = h;
    identity.host_id = std::move(host_id);
    pin = "246810";
    RemoteTargetSummary target;
    target.id = "display-1";
    target.status = "running";
    target.resolution = {w, h};
    targets = {target};
    notifier = std::make_shared<srv::Notifier>();
    picture_ = std::make_shared<std::vector<std::uint8_t>>(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) put(*picture_, x, y, {static_cast<std::uint8_t>(40 + y * 60 / h), 70, 110});
  }
  ~ChangingDesktopBackend() override { stop(); }

  /// Set before start().
  bool text_starts_full = false;

  void start(std::uint32_t fps) {
    stop_ = false;
    capture_ = std::thread([this, fps] {
      const auto period = std::chrono::nanoseconds(1'000'000'000 / fps);
      auto next = Clock::now();
      for (std::uint32_t seq = 1; !stop_.load(); ++seq) {
        publish(seq);
        next += period;
        std::this_thread::sleep_until(next);  // the device's capture clock
      }
    });
  }
  void stop() {
    stop_ = true;
    if (capture_.joinable()) capture_.join();
  }

  /// When capture `seq` was made; none once it is too old to be remembered.
  std::optional<Clock::time_point> captured_at(std::uint32_t seq) const {
    std::lock_guard lock(pictures_mu_);
    auto it = captured_.find(seq);
    if (it == captured_.end()) return std::nullopt;
    return it->second;
  }

  /// The capture number stamped in a decoded picture, from its luma plane (rows of
  /// `stride` bytes); the blocks are large enough to survive a coarse quantiser.
  static std::uint32_t read_stamp(const std::uint8_t* luma, std::size_t stride) {
    std::uint32_t seq = 0;
    for (std::uint32_t bit = 0; bit < kStampBits; ++bit) {
      const std::size_t x = kStampAt + bit * kStampBlock + kStampBlock / 2, y = kStampAt + kStampBlock / 2;
      if (luma[y * stride + x] >= 128) seq |= 1u << bit;
    }
    return seq;
  }

  std::optional<std::uint32_t> latest_frame_seq(std::string_view) override {
    const auto s = frame_seq.load();
    if (s == 0) return std::nullopt;
    return s;
  }
  std::optional<remote::video::CapturedFrame> latest_rgba_frame(std::string_view) override {
    std::lock_guard lock(pictures_mu_);
    if (frame_seq.load() == 0) return std::nullopt;
    remote::video::CapturedFrame f;
    f.width = frame_width;
    f.height = frame_height;
    f.seq = frame_seq.load();
    f.rgba = picture_;
    return f;
  }

 private:
  static constexpr std::uint32_t kStampBits = 16, kStampBlock = 32, kStampAt = 8;
  using Rgb = std::array<std::uint8_t, 3>;
  void put(std::vector<std::uint8_t>& px, std::uint32_t x, std::uint32_t y, Rgb c) const {
    std::uint8_t* p = &px[(std::size_t{y} * frame_width + x) * 4];
    p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
  }

  // The next picture: a copy of the last one with the new character and the window moved.
  void publish(std::uint32_t seq) {
    auto next = std::make_shared<std::vector<std::uint8_t>>(*picture_);
    const std::uint32_t w = frame_width, h = frame_height;
    const std::uint32_t left = w / 16, top = h / 10, right = w * 9 / 16, bottom = h * 9 / 10;
    // The text area: white, one 8 x 14 character per picture, 16-pixel lines.
    if (seq == 1) {
      for (std::uint32_t y = top; y < bottom; ++y)
        for (std::uint32_t x = left; x < right; ++x) put(*next, x, y, {245, 245, 240});
      if (text_starts_full) {
        cursor_y_ = top, cursor_x_ = left;
        while (cursor_y_ + 16 <= bottom) type_char(*next, left, right);
      }
    }
    if (cursor_y_ + 16 > bottom) {  // full: every line moves up one
      const std::size_t row = std::size_t{w} * 4;
      for (std::uint32_t y = top; y + 16 < bottom; ++y)
        std::memcpy(&(*next)[y * row + left * 4], &(*next)[(y + 16) * row + left * 4], (right - left) * 4);
      for (std::uint32_t y = bottom - 16; y < bottom; ++y)
        for (std::uint32_t x = left; x < right; ++x) put(*next, x, y, {245, 245, 240});
      cursor_y_ -= 16;
    }
    if (cursor_y_ < top) cursor_y_ = top, cursor_x_ = left;
    type_char(*next, left, right);
    // The window: 1/5 of the screen, gliding 4 pixels a picture over the right half.
    const std::uint32_t ww = w / 5, wh = h / 5, span = w - right - ww;
    auto draw_window = [&](std::uint32_t at, bool shown) {
      for (std::uint32_t y = h / 3; y < h / 3 + wh; ++y)
        for (std::uint32_t x = right + at; x < right + at + ww; ++x)
          put(*next, x, y,
              shown ? Rgb{static_cast<std::uint8_t>(y == h / 3 + 10 ? 30 : 200), 210, 230}
                    : Rgb{static_cast<std::uint8_t>(40 + y * 60 / h), 70, 110});
    };
    if (span > 0) {
      draw_window(window_x_, false);
      window_x_ = (window_x_ + 4) % span;
      draw_window(window_x_, true);
    }
    for (std::uint32_t bit = 0; bit < kStampBits; ++bit)
      for (std::uint32_t y = kStampAt; y < kStampAt + kStampBlock; ++y)
        for (std::uint32_t x = kStampAt + bit * kStampBlock; x < kStampAt + (bit + 1) * kStampBlock; ++x)
          put(*next, x, y, (seq >> bit) & 1 ? Rgb{255, 255, 255} : Rgb{0, 0, 0});
    {
      std::lock_guard lock(pictures_mu_);
      picture_ = std::move(next);
      captured_[seq] = Clock::now();
      if (captured_.size() > 8192) captured_.erase(captured_.begin());
      frame_seq.store(seq);
    }
    notifier->notify();
  }

  // One character at the cursor, which moves on (to the next line at the right edge).
  void type_char(std::vector<std::uint8_t>& px, std::uint32_t left, std::uint32_t right) {
    rng_ = rng_ * 6364136223846793005ULL + 1442695040888963407ULL;
    for (std::uint32_t gy = 0; gy < 14; ++gy)
      for (std::uint32_t gx = 0; gx < 8; ++gx)
        if ((rng_ >> ((gy * 8 + gx) % 61)) & 1) put(px, cursor_x_ + gx, cursor_y_ + gy, {20, 20, 30});
    cursor_x_ += 8;
    if (cursor_x_ + 8 > right) cursor_x_ = left, cursor_y_ += 16;
  }

  mutable std::mutex pictures_mu_;
  std::shared_ptr<std::vector<std::uint8_t>> picture_;
  std::map<std::uint32_t, Clock::time_point> captured_;
  std::uint32_t cursor_x_ = 0, cursor_y_ = 0, window_x_ = 0;
  std::uint64_t rng_ = 0x9E3779B97F4A7C15ULL;
  std::atomic<bool> stop_{false};
  std::thread capture_;
};

}  // namespace tavo::test
