#pragma once
// A frame ring of its own for each test: the app-group container in a fresh folder, the
// process's mapping dropped before and after, and a monotonic clock the test moves; and
// takes of pictures into buffers of their own.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/app_group.hpp"
#include "platform/frame_ring.hpp"
#include "platform/frame_ring_layout.hpp"
#include "platform/frame_ring_producer.hpp"
#include "platform/mono_clock.hpp"
#include "platform/ring_words.hpp"
#include "platform/screen_capture.hpp"
#include "support/temp_dir.hpp"

namespace tavo::test {

inline std::atomic<std::uint64_t> g_fake_mono{1'000'000};
inline std::uint64_t fake_mono() noexcept { return g_fake_mono.load(); }

/// A taken picture and its bytes.
struct TakenPicture {
  std::uint32_t width = 0, height = 0, seq = 0;
  std::vector<std::uint8_t> rgba;
  std::size_t size = 0;
};
/// The ring's raw frame newer than `after`, into a fresh buffer.
inline std::optional<TakenPicture> ring_picture(std::uint32_t after) {
  TakenPicture t;
  const auto f = platform::frame_ring_take_raw_rgba(after, t.rgba);
  if (!f) return std::nullopt;
  t.width = f->width, t.height = f->height, t.seq = f->seq, t.size = t.rgba.size();
  return t;
}
/// The capture's picture newer than `after` (the producer's into a fresh buffer), copied.
inline std::optional<TakenPicture> capture_picture(std::uint32_t after) {
  const auto f = platform::screen_capture_take_rgba(after, std::make_shared<std::vector<std::uint8_t>>());
  if (!f || !f->rgba) return std::nullopt;
  return TakenPicture{f->frame.width, f->frame.height, f->frame.seq, *f->rgba, f->rgba->size()};
}

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::release_frame_ring();
    platform::set_app_group_container(dir_.path());
    g_fake_mono = 1'000'000;
    platform::set_monotonic_clock(fake_mono);
  }
  void TearDown() override {
    producer_.reset();
    platform::release_frame_ring();
    platform::set_app_group_container(std::nullopt);
    platform::set_monotonic_clock(nullptr);
  }

  std::filesystem::path ring_file() const { return *platform::frame_ring_path(); }

  platform::FrameRingProducer& producer() {
    if (!producer_) {
      std::filesystem::create_directories(ring_file().parent_path());
      auto p = platform::FrameRingProducer::open(ring_file());
      if (!p) throw std::runtime_error(p.error());
      producer_ = std::move(*p);
    }
    return *producer_;
  }

  std::uint32_t word(std::size_t off) { return platform::ring::load_acquire(producer().data(), off); }
  void set_word(std::size_t off, std::uint32_t v) { platform::ring::store_release(producer().data(), off, v); }
  void set_heartbeat(std::uint64_t v) {
    platform::ring::store_release64(producer().data(), platform::ring::kHeartbeatAt, v);
  }

  TempDir dir_{"tavo-ring"};
  std::unique_ptr<platform::FrameRingProducer> producer_;
};

}  // namespace tavo::test
