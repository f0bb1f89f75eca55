// The platform encoder on libx264: real-time settings (ultrafast, zero latency, no
// B-frames, one frame in, one access unit out), constrained baseline, BT.709, parameter
// sets repeated on every keyframe. x264 has no HEVC: an HEVC request gets H.264, logged
// once.
//
// The rate control: the bitrate is the session's (its video's share of the link's one
// estimate), spent on the pictures as they really reach the encoder. PictureRate decides
// which pictures are coded and at what rate factor (x264's CRF, under the bitrate as a
// ceiling). x264's buffer gives each picture the bitrate of the time since the one before
// it (x264 itself counts by a fixed frame rate), holds a floor interval of the bitrate and,
// where the link's rate is known, at most a quarter second of the link: no one picture
// takes the link for longer than that.

#include <cstdint>  // x264.h needs the fixed-width types first

#include <x264.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "remote/video/encoder.hpp"
#include "remote/video/i420.hpp"
#include "remote/video/picture_rate.hpp"
#include "remote/video/slice_workers.hpp"

namespace tavo::remote::video {
namespace {

constexpr std::uint32_t kKeyintMax = 7200;
// The first rate factor: sharp text where the bitrate allows it at the aim's picture rate,
// coarser as the bits it allows a pixel of a picture fall (PictureRate takes it on).
constexpr double kSharpRateFactor = 18, kCoarseRateFactor = 34;
constexpr double kSharpBitsPerPixel = 0.05;  // a picture's bits per pixel from which it is sharp
constexpr double kRateFactorPerDecade = 20;  // coarser by this for a tenth of those bits
constexpr double kFirstGuessFps = 15;
// A change of the rate factor smaller than this leaves x264 alone.
constexpr double kRateFactorMoves = 0.5;

double first_rate_factor(std::uint32_t bps, int width, int height) {
  const double per_pixel = static_cast<double>(bps) / (std::max(width * height, 1) * kFirstGuessFps);
  return std::clamp(kSharpRateFactor + kRateFactorPerDecade * std::log10(kSharpBitsPerPixel / per_pixel),
                    kSharpRateFactor, kCoarseRateFactor);
}

// x264's threads and the conversion's slices: a frame is cut this many ways.
constexpr int kMostThreads = 4;
int encode_threads() { return std::clamp<int>(static_cast<int>(std::thread::hardware_concurrency()), 1, kMostThreads); }

std::uint32_t clamp_fps(std::uint32_t fps) { return std::clamp<std::uint32_t>(fps, 1, 144); }
std::uint32_t clamp_bitrate(std::uint32_t bps) { return std::clamp(bps, kMinBitrate, kMaxBitrate); }

// The most one unit may take on a link of known rate, in kilobits: a quarter second of it,
// never less than this.
constexpr int kMinUnitKbit = 64;
int link_unit_kbit(Bitrate link) {
  if (link.bps <= 0) return 0;
  return std::max(kMinUnitKbit, static_cast<int>(std::min<std::int64_t>(link.bps / 1000 / 4, 1 << 30)));
}

// x264 counts its buffer by a frame rate fixed when it opens (the picture timing of its
// stream): it is opened at this one, and each picture's share of the bitrate is scaled to
// the time that really passed since the picture before it.
constexpr std::uint32_t kNominalFps = 30;
constexpr auto kShortestInterval = std::chrono::microseconds(1'000'000 / 144);
constexpr auto kLongestInterval = std::chrono::seconds(1);
// A picture's share changing by less than this leaves x264 alone.
constexpr double kShareMoves = 0.1;

void apply_rate(x264_param_t& p, std::uint32_t bps, int unit_kbit, double rate_factor,
                std::chrono::steady_clock::duration interval) {
  p.i_fps_num = kNominalFps;
  p.i_fps_den = 1;
  p.rc.i_rc_method = X264_RC_CRF;
  p.rc.f_rf_constant = static_cast<float>(rate_factor);
  p.rc.i_bitrate = static_cast<int>(bps / 1000);
  // What the bitrate brings in the time since the last picture, as x264 counts it.
  const double seconds = std::chrono::duration<double>(std::clamp<std::chrono::steady_clock::duration>(
                                                            interval, kShortestInterval, kLongestInterval))
                             .count();
  p.rc.i_vbv_max_bitrate = std::max(static_cast<int>(p.rc.i_bitrate * seconds * kNominalFps), 1);
  // A floor interval of the bitrate: a picture coded at the floor's rate fits; none takes
  // longer to leave.
  p.rc.i_vbv_buffer_size = std::max(static_cast<int>(p.rc.i_bitrate / PictureRate::Settings{}.floor_fps), 1);
  if (unit_kbit != 0) p.rc.i_vbv_buffer_size = std::min(p.rc.i_vbv_buffer_size, unit_kbit);
}

class X264Encoder final : public VideoToolboxH264Encoder {
 public:
  using Clock = std::chrono::steady_clock;

  static Result<EncoderPtr> open(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bps,
                                 bool hevc_wanted, int threads) {
    if (hevc_wanted) {
      static std::atomic<bool> said{false};
      if (!said.exchange(true))
        TAVO_LOG(log::Level::info, "tavo::remote::video",
                 "HEVC encoding is not available on this platform; encoding H.264 instead", {});
    }
    width &= ~1u;
    height &= ~1u;
    if (width < 18) width = 16;
    if (height < 18) height = 16;
    auto enc = std::unique_ptr<X264Encoder>(new X264Encoder(width, height, clamp_fps(fps), clamp_bitrate(bps), threads));
    enc->rate_.set_target(Bitrate{enc->bitrate_});
    enc->rate_.start_at(first_rate_factor(enc->bitrate_, static_cast<int>(width), static_cast<int>(height)));
    TRY_VOID(enc->open_session());
    return EncoderPtr(std::move(enc));
  }

  ~X264Encoder() override { close_session(); }

  Result<EncodedUnit> encode_rgba_scaled(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t max_height,
                                         bool force_keyframe) override {
    TRY_VOID(check_rgba_source(rgba, width, height));
    const auto [w, h] = compute_scaled_even_dims(width, height, max_height);
    if (w != width_ || h != height_) {
      // A new session for the new size: it starts with a key frame, and keeps the rates.
      close_session();
      width_ = w, height_ = h;
      TRY_VOID(open_session());
      map_src_w_ = map_src_h_ = 0;
    }
    const bool keyframe = force_keyframe || frames_ == 0;
    // Without the pictures' times (a caller that codes every picture it has), they are
    // taken to come at the frame rate, and every one is coded.
    const bool timed = next_at_.has_value();
    const Clock::time_point at = timed ? *std::exchange(next_at_, std::nullopt) : untimed_at();
    if (!rate_.offer(at, keyframe) && timed) {
      EncodedUnit skipped;
      skipped.width = width_, skipped.height = height_;
      skipped.skipped = true;
      return skipped;
    }
    follow_rate_factor();
    if (map_src_w_ != width || map_src_h_ != height) {
      map_ = make_scale_map(width, height, width_, height_);
      map_src_w_ = width, map_src_h_ = height;
    }
    // The encoder's own helpers, not a shared pool: the conversion sits on every frame's
    // critical path. Made at the first frame, so a session re-made for a new size keeps them.
    if (!slices_) slices_ = std::make_unique<SliceWorkers>(static_cast<std::size_t>(threads_ - 1), "tavo-i420");
    rgba_to_i420(rgba, width, map_,
                 {pic_.img.plane[0], pic_.img.plane[1], pic_.img.plane[2], pic_.img.i_stride[0],
                  pic_.img.i_stride[1], pic_.img.i_stride[2]},
                 *slices_);

    follow_interval(at);
    pic_.i_pts = static_cast<std::int64_t>(frames_);
    pic_.i_type = keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    pic_.i_qpplus1 = X264_QP_AUTO;
    ++frames_;

    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(handle_, &nals, &count, &pic_, &out);
    if (size < 0) return fail("x264_encoder_encode failed: " + std::to_string(size));
    if (size == 0 || count == 0) return fail("x264 produced no output frame");
    // With b_annexb the payloads of one picture are contiguous and carry their start codes.
    rate_.coded(static_cast<std::size_t>(size), at, out.b_keyframe != 0, out.prop.f_crf_avg);
    EncodedUnit unit;
    unit.bytes.assign(nals[0].p_payload, nals[0].p_payload + size);
    unit.width = width_;
    unit.height = height_;
    unit.keyframe = out.b_keyframe != 0;
    return unit;
  }

  void set_picture_time(Clock::time_point at) override { next_at_ = at; }

  // The viewer's wish: untimed pictures are taken to come at it. Timed ones count by
  // their times, whatever it says.
  void set_fps(std::uint32_t fps) override { fps_ = clamp_fps(fps); }

  void set_bitrate(std::uint32_t bps) override {
    bps = clamp_bitrate(bps);
    const std::uint32_t diff = bps > bitrate_ ? bps - bitrate_ : bitrate_ - bps;
    if (diff < kBitrateHysteresis) return;
    bitrate_ = bps;
    rate_.set_target(Bitrate{bitrate_});
    reconfigure();
  }

  void set_link_rate(Bitrate link) override {
    const int unit = link_unit_kbit(link);
    // Measured rates wander: a change of less than an eighth leaves the encoder alone.
    if (unit == unit_kbit_ || (unit != 0 && unit_kbit_ != 0 && std::abs(unit - unit_kbit_) < unit_kbit_ / 8)) return;
    unit_kbit_ = unit;
    reconfigure();
  }

  std::uint32_t fps() const override { return fps_; }
  std::uint32_t bitrate() const override { return bitrate_; }
  bool is_hevc() const override { return false; }
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }

 private:
  X264Encoder(std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t bps, int threads)
      : width_(w), height_(h), fps_(fps), bitrate_(bps), threads_(threads) {}

  Result<void> open_session() {
    x264_param_t& p = param_;
    if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return fail("x264 preset refused");
    p.i_width = static_cast<int>(width_);
    p.i_height = static_cast<int>(height_);
    p.i_csp = X264_CSP_I420;
    // Rate control by a fixed frame rate, not by time stamps: with time stamps x264 holds
    // each frame back until it has seen the next one. The time between pictures reaches it
    // as each picture's share of the bitrate instead.
    p.b_vfr_input = 0;
    p.i_bframe = 0;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.i_keyint_max = kKeyintMax;
    p.b_open_gop = 0;
    p.i_log_level = X264_LOG_NONE;
    p.vui.i_colorprim = 1;  // BT.709
    p.vui.i_transfer = 1;
    p.vui.i_colmatrix = 1;
    p.i_threads = threads_;
    // A picture of as many slices as the most threads make, when one thread codes them all.
    if (threads_ == 1) p.i_slice_count = kMostThreads;
    applied_rf_ = rate_.rate_factor();
    apply_rate(p, bitrate_, unit_kbit_, applied_rf_, interval_);
    if (x264_param_apply_profile(&p, "baseline") < 0) return fail("x264 baseline profile refused");
    handle_ = x264_encoder_open(&p);
    if (handle_ == nullptr)
      return fail("x264_encoder_open(" + std::to_string(width_) + "x" + std::to_string(height_) + ") failed");
    if (x264_picture_alloc(&pic_, X264_CSP_I420, static_cast<int>(width_), static_cast<int>(height_)) < 0)
      return fail("x264_picture_alloc failed");
    pic_allocated_ = true;
    frames_ = 0;
    return {};
  }

  void close_session() {
    if (pic_allocated_) x264_picture_clean(&pic_);
    pic_allocated_ = false;
    if (handle_ != nullptr) x264_encoder_close(handle_);
    handle_ = nullptr;
  }

  // An untimed picture comes a frame interval after the last one.
  Clock::time_point untimed_at() {
    untimed_ += std::chrono::microseconds(1'000'000 / fps_);
    return Clock::time_point(untimed_);
  }

  // The time since the picture coded before this one, which x264's buffer is to fill by.
  void follow_interval(Clock::time_point at) {
    const Clock::duration interval = last_coded_at_ && at > *last_coded_at_ ? at - *last_coded_at_
                                                                            : Clock::duration(std::chrono::microseconds(1'000'000 / kNominalFps));
    last_coded_at_ = at;
    const double ratio = std::chrono::duration<double>(interval) / std::chrono::duration<double>(interval_);
    if (std::abs(ratio - 1) < kShareMoves) return;
    interval_ = interval;
    reconfigure();
  }

  void follow_rate_factor() {
    if (std::abs(rate_.rate_factor() - applied_rf_) < kRateFactorMoves) return;
    applied_rf_ = rate_.rate_factor();
    reconfigure();
  }

  void reconfigure() {
    apply_rate(param_, bitrate_, unit_kbit_, applied_rf_, interval_);
    if (handle_ != nullptr) (void)x264_encoder_reconfig(handle_, &param_);
  }

  x264_t* handle_ = nullptr;
  x264_param_t param_{};
  x264_picture_t pic_{};
  bool pic_allocated_ = false;
  ScaleMap map_;
  std::unique_ptr<SliceWorkers> slices_;
  std::uint32_t map_src_w_ = 0, map_src_h_ = 0;
  std::uint32_t width_, height_, fps_, bitrate_;
  int threads_;  // x264's and the conversion's
  int unit_kbit_ = 0;  // the cut the link's rate sets on one unit; 0 = none
  std::uint64_t frames_ = 0;  // of this session
  PictureRate rate_;
  double applied_rf_ = 0;
  std::optional<Clock::time_point> next_at_;  // the time of the picture given next
  std::optional<Clock::time_point> last_coded_at_;
  Clock::duration interval_ = std::chrono::microseconds(1'000'000 / kNominalFps);  // as x264 was told
  Clock::duration untimed_{0};
};

}  // namespace

Result<EncoderPtr> new_with_codec(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                  std::uint32_t bitrate, bool hevc) {
  return X264Encoder::open(width, height, fps, bitrate, hevc, encode_threads());
}

Result<EncoderPtr> new_with_codec_on_one_thread(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                                std::uint32_t bitrate, bool hevc) {
  return X264Encoder::open(width, height, fps, bitrate, hevc, 1);
}

EncoderFactory platform_encoder_factory() { return &new_with_codec; }

}  // namespace tavo::remote::video
