#pragma once
// What a viewer sees of a live H.264 stream: every unit decoded by libavcodec as it comes,
// on a thread of its own (as the page decodes), and each decoded picture's stamp read back
// from its luma plane. A picture counts as new only when its stamp differs from the one
// shown before it: a unit that codes no change, or the same picture again, shows nothing
// new, however many of them arrive. The bytes of the units say what the video carried
// (the filler that pads units to probe the link is left out).
//
// The figures a watch is judged by (new pictures per window, the longest wait for one,
// their age) are taken from the list of new pictures by the free functions below.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "remote/frame_ws/nal_units.hpp"

namespace tavo::test {

class StampDecoder {
 public:
  using Clock = std::chrono::steady_clock;
  /// A picture's stamp and how old it is now, in ms.
  struct Stamp {
    std::uint64_t value = 0;
    double age_ms = 0;
  };
  /// Reads a decoded picture (its luma plane, stride and width): none when its stamp cannot
  /// be read.
  using Read = std::function<std::optional<Stamp>(const std::uint8_t*, std::size_t, std::uint32_t)>;
  /// Measures a new picture stamped `stamp` (its luma plane, stride, width, height) against
  /// the screen it shows: its PSNR, where the measure can tell.
  using Measure = std::function<std::optional<double>(std::uint64_t, const std::uint8_t*, std::size_t, std::uint32_t,
                                                      std::uint32_t)>;
  /// A new picture: when it was decoded, its stamp and its age then.
  struct Shown {
    Clock::time_point at;
    std::uint64_t stamp = 0;
    double age_ms = 0;
    std::optional<double> psnr_db;
  };
  struct Counts {
    std::uint64_t units = 0, bytes = 0;  // pushed (the bytes without the padding that probes the link)
    std::uint64_t decoded = 0;           // pictures out of the decoder
    std::uint64_t unread = 0;            // of them, with no readable stamp
  };

  explicit StampDecoder(Read read, Measure measure = {})
      : read_(std::move(read)), measure_(std::move(measure)), thread_([this] { run(); }) {}
  ~StampDecoder() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  StampDecoder(const StampDecoder&) = delete;
  StampDecoder& operator=(const StampDecoder&) = delete;

  /// One unit as it arrived (Annex B).
  void push(std::vector<std::uint8_t> unit) {
    {
      std::lock_guard l(mu_);
      const std::size_t bytes = remote::frame_ws::bytes_without_filler(unit, false);
      ++counts_.units;
      counts_.bytes += bytes;
      units_in_.emplace_back(Clock::now(), bytes);
      units_.push_back(std::move(unit));
    }
    cv_.notify_one();
  }
  /// Waits (at most `limit`) until every unit pushed so far has been decoded.
  void settle(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return units_.empty() && !busy_; });
  }

  std::vector<Shown> shown() const {
    std::lock_guard l(mu_);
    return shown_;
  }
  /// (when it arrived, its bytes less padding) of every unit pushed.
  std::vector<std::pair<Clock::time_point, std::size_t>> units() const {
    std::lock_guard l(mu_);
    return units_in_;
  }
  Counts counts() const {
    std::lock_guard l(mu_);
    return counts_;
  }

 private:
  void run() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_count = 2;
    ctx->thread_type = FF_THREAD_SLICE;
    const bool ok = avcodec_open2(ctx, codec, nullptr) == 0;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (;;) {
      std::vector<std::uint8_t> unit;
      {
        std::unique_lock l(mu_);
        busy_ = false;
        cv_.notify_all();
        cv_.wait(l, [&] { return stop_ || !units_.empty(); });
        if (stop_) break;
        unit = std::move(units_.front());
        units_.pop_front();
        busy_ = true;
      }
      if (!ok) continue;
      unit.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
      pkt->data = unit.data();
      pkt->size = static_cast<int>(unit.size() - AV_INPUT_BUFFER_PADDING_SIZE);
      if (avcodec_send_packet(ctx, pkt) < 0) continue;
      while (avcodec_receive_frame(ctx, frame) == 0) {
        const auto now = Clock::now();
        const auto stamp = read_(frame->data[0], static_cast<std::size_t>(frame->linesize[0]),
                                 static_cast<std::uint32_t>(frame->width));
        std::optional<double> psnr;
        if (stamp && measure_ && (!last_ || *last_ != stamp->value))
          psnr = measure_(stamp->value, frame->data[0], static_cast<std::size_t>(frame->linesize[0]),
                          static_cast<std::uint32_t>(frame->width), static_cast<std::uint32_t>(frame->height));
        {
          std::lock_guard l(mu_);
          ++counts_.decoded;
          if (!stamp) {
            ++counts_.unread;
          } else if (!last_ || *last_ != stamp->value) {
            last_ = stamp->value;
            shown_.push_back(Shown{now, stamp->value, stamp->age_ms, psnr});
          }
        }
        av_frame_unref(frame);
      }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }

  Read read_;
  Measure measure_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> units_;
  std::vector<std::pair<Clock::time_point, std::size_t>> units_in_;
  std::vector<Shown> shown_;
  std::optional<std::uint64_t> last_;
  Counts counts_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

/// The new pictures of `shown` in each `step` from `start` until `end`.
inline std::vector<int> pictures_per(const std::vector<StampDecoder::Shown>& shown, StampDecoder::Clock::time_point start,
                                     StampDecoder::Clock::time_point end, std::chrono::milliseconds step) {
  std::vector<int> per(static_cast<std::size_t>(std::max<std::int64_t>(0, (end - start) / step)), 0);
  for (const auto& s : shown)
    if (s.at >= start && s.at < end && !per.empty())
      ++per[std::min(per.size() - 1, static_cast<std::size_t>((s.at - start) / step))];
  return per;
}

/// The longest time from `from` until `to` without a new picture (the wait for the first
/// one and after the last one included).
inline std::chrono::milliseconds longest_gap(const std::vector<StampDecoder::Shown>& shown,
                                             StampDecoder::Clock::time_point from, StampDecoder::Clock::time_point to) {
  auto last = from;
  StampDecoder::Clock::duration longest{0};
  for (const auto& s : shown) {
    if (s.at < from) continue;
    if (s.at >= to) break;
    longest = std::max(longest, s.at - last);
    last = s.at;
  }
  longest = std::max(longest, to - last);
  return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

/// The video's bits per second over [from, to), from the units' bytes.
inline double video_bits_per_second(const std::vector<std::pair<StampDecoder::Clock::time_point, std::size_t>>& units,
                                    StampDecoder::Clock::time_point from, StampDecoder::Clock::time_point to) {
  std::uint64_t bytes = 0;
  for (const auto& [at, n] : units)
    if (at >= from && at < to) bytes += n;
  const double seconds = std::chrono::duration<double>(to - from).count();
  return seconds > 0 ? static_cast<double>(bytes) * 8 / seconds : 0;
}

}  // namespace tavo::test
