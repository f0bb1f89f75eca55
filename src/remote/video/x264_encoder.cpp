// The platform encoder on libx264: real-time settings (ultrafast, zero latency, no
// B-frames, one frame in, one access unit out), constrained baseline, BT.709, parameter
// sets repeated on every keyframe. The rate control codes for a quality (a constant rate
// factor at which text reads sharp) under a ceiling: the session's bitrate is the most the
// video may take in a second, and one unit at most a quarter second of the link's measured
// rate where that is less (x264's buffer). A screen that needs less than the ceiling gets
// the quality for less; a link that carries less gets what it carries. An average-bitrate
// control, which this was, held a 1080p desktop at the coarsest quantizer on every link:
// with a buffer of a quarter second it never came back from its first key frame. x264 has
// no HEVC: an HEVC request gets H.264, logged once.
//
// x264 counts pictures at the frame rate it was opened with; fed fewer (a viewer a busy
// link holds back), its buffer fills by a frame time's worth of the ceiling per picture,
// less than the link brought meanwhile (its buffer is not filled by the real time between
// pictures: larger pictures would come further apart still). Starved so, it codes the
// pictures after one that took more as copies of the last (every block skipped), or, past
// its coarsest quantizer, drops what changed from some blocks and not others, while the
// screen changes. After such a unit (a picture that did not change is empty at any
// quality, so only one whose quality the rate control had lowered counts), the next
// pictures are coded at the coarsest quantizer instead, which carries what changed at the
// least cost, before the rate control has its way again: after an empty unit a few, twice
// as many each time, after one past the coarsest quantizer a few.

#include <cstdint>  // x264.h needs the fixed-width types first

#include <x264.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "remote/video/encoder.hpp"
#include "remote/video/i420.hpp"
#include "remote/video/slice_workers.hpp"

namespace tavo::remote::video {
namespace {

constexpr std::uint32_t kKeyintMax = 7200;
// A unit this short codes next to nothing: every block, or all but a few, skipped.
constexpr std::size_t kEmptyUnitBytes = 128;
// The pictures after an empty unit coded at the coarsest quantizer: a few, twice as many
// each time the rate control gives an empty unit again right after them, up to the most.
constexpr int kCoarsePictures = 4;
constexpr int kMostCoarsePictures = 64;
constexpr int kCoarsestQp = 51;
// The rate factor coded for: sharp text where the ceiling allows it, coarser as the bits it
// allows a pixel of a picture fall, so that a slow link gets pictures of an even, lower
// quality instead of sharp ones the buffer then starves. And how far above it a picture's
// own must have been pushed for an empty unit to count as the rate control's doing.
constexpr double kSharpRateFactor = 18, kCoarseRateFactor = 40;
constexpr double kSharpBitsPerPixel = 0.05;  // a picture's bits per pixel from which it is sharp
constexpr double kRateFactorPerDecade = 20;  // coarser by this for a tenth of those bits
constexpr double kStarvedAbove = 4;

double rate_factor(std::uint32_t bps, int width, int height, std::uint32_t fps) {
  const double per_pixel = static_cast<double>(bps) / (std::max(width * height, 1) * static_cast<double>(fps));
  return std::clamp(kSharpRateFactor + kRateFactorPerDecade * std::log10(kSharpBitsPerPixel / per_pixel),
                    kSharpRateFactor, kCoarseRateFactor);
}

// x264's threads and the conversion's slices: a frame is cut this many ways.
int encode_threads() { return std::clamp<int>(static_cast<int>(std::thread::hardware_concurrency()), 1, 4); }

std::uint32_t clamp_fps(std::uint32_t fps) { return std::clamp<std::uint32_t>(fps, 1, 144); }
std::uint32_t clamp_bitrate(std::uint32_t bps) { return std::clamp(bps, kMinBitrate, kMaxBitrate); }

// The most one unit may take on a link of known rate, in kilobits: a quarter second of it,
// never less than this.
constexpr int kMinUnitKbit = 64;
int link_unit_kbit(std::uint32_t link_bytes_per_second) {
  if (link_bytes_per_second == 0) return 0;
  return std::max(kMinUnitKbit, static_cast<int>(static_cast<std::uint64_t>(link_bytes_per_second) * 8 / 1000 / 4));
}

void apply_rate(x264_param_t& p, std::uint32_t fps, std::uint32_t bps, int unit_kbit) {
  p.i_fps_num = fps;
  p.i_fps_den = 1;
  p.rc.i_rc_method = X264_RC_CRF;
  p.rc.f_rf_constant = static_cast<float>(rate_factor(bps, p.i_width, p.i_height, fps));
  p.rc.i_bitrate = static_cast<int>(bps / 1000);
  p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
  // A quarter second of it: a picture that changes whole takes no more of the video's time
  // than that, and the pictures after it wait no longer for the buffer to fill again.
  p.rc.i_vbv_buffer_size = std::max(p.rc.i_vbv_max_bitrate / 4, 1);
  if (unit_kbit != 0) {
    // x264's buffer is never smaller than what the ceiling brings in a frame's time, so the
    // ceiling is cut to the unit at the frame rate too.
    p.rc.i_vbv_max_bitrate = std::min(p.rc.i_vbv_max_bitrate, unit_kbit * static_cast<int>(fps));
    p.rc.i_vbv_buffer_size = std::min(p.rc.i_vbv_buffer_size, unit_kbit);
  }
}

class X264Encoder final : public VideoToolboxH264Encoder {
 public:
  static Result<EncoderPtr> open(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bps,
                                 bool hevc_wanted) {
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
    auto enc = std::unique_ptr<X264Encoder>(new X264Encoder(width, height, clamp_fps(fps), clamp_bitrate(bps)));
    x264_param_t& p = enc->param_;
    if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return fail("x264 preset refused");
    p.i_width = static_cast<int>(width);
    p.i_height = static_cast<int>(height);
    p.i_csp = X264_CSP_I420;
    // Rate control by the frame rate, not by time stamps: with time stamps x264 holds each
    // frame back until it has seen the next one.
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
    p.i_threads = encode_threads();
    apply_rate(p, enc->fps_, enc->bitrate_, enc->unit_kbit_);
    if (x264_param_apply_profile(&p, "baseline") < 0) return fail("x264 baseline profile refused");
    enc->handle_ = x264_encoder_open(&p);
    if (enc->handle_ == nullptr)
      return fail("x264_encoder_open(" + std::to_string(width) + "x" + std::to_string(height) + ") failed");
    if (x264_picture_alloc(&enc->pic_, X264_CSP_I420, static_cast<int>(width), static_cast<int>(height)) < 0)
      return fail("x264_picture_alloc failed");
    enc->pic_allocated_ = true;
    return EncoderPtr(std::move(enc));
  }

  ~X264Encoder() override {
    if (pic_allocated_) x264_picture_clean(&pic_);
    if (handle_ != nullptr) x264_encoder_close(handle_);
  }

  Result<EncodedUnit> encode_rgba_scaled(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t max_height,
                                         bool force_keyframe) override {
    TRY_VOID(check_rgba_source(rgba, width, height));
    const auto [w, h] = compute_scaled_even_dims(width, height, max_height);
    if (w != width_ || h != height_) {
      TRY(auto fresh, open(w, h, fps_, bitrate_, false));
      auto* next = static_cast<X264Encoder*>(fresh.get());
      std::swap(handle_, next->handle_);
      std::swap(pic_, next->pic_);
      std::swap(param_, next->param_);
      width_ = w, height_ = h;
      frames_ = 0;
      if (unit_kbit_ != 0) reconfigure();  // the new session knows nothing of the link
      map_src_w_ = map_src_h_ = 0;
    }
    if (map_src_w_ != width || map_src_h_ != height) {
      map_ = make_scale_map(width, height, width_, height_);
      map_src_w_ = width, map_src_h_ = height;
    }
    // The encoder's own helpers, not a shared pool: the conversion sits on every frame's
    // critical path. Made at the first frame, so a session re-made for a new size keeps them.
    if (!slices_) slices_ = std::make_unique<SliceWorkers>(static_cast<std::size_t>(encode_threads() - 1), "tavo-i420");
    rgba_to_i420(rgba, width, map_,
                 {pic_.img.plane[0], pic_.img.plane[1], pic_.img.plane[2], pic_.img.i_stride[0],
                  pic_.img.i_stride[1], pic_.img.i_stride[2]},
                 *slices_);

    pic_.i_pts = static_cast<std::int64_t>(frames_);
    pic_.i_type = force_keyframe || frames_ == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
    const bool coarse = coarse_pictures_ > 0 && pic_.i_type == X264_TYPE_AUTO;
    pic_.i_qpplus1 = coarse ? kCoarsestQp + 1 : X264_QP_AUTO;
    ++frames_;

    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(handle_, &nals, &count, &pic_, &out);
    if (size < 0) return fail("x264_encoder_encode failed: " + std::to_string(size));
    if (size == 0 || count == 0) return fail("x264 produced no output frame");
    // With b_annexb the payloads of one picture are contiguous and carry their start codes.
    if (coarse) --coarse_pictures_;
    if (out.b_keyframe != 0) {
      coarse_pictures_ = 0;
      coarse_run_ = kCoarsePictures;
    } else if (!coarse && out.prop.f_crf_avg > param_.rc.f_rf_constant + kStarvedAbove &&
               static_cast<std::size_t>(size) <= kEmptyUnitBytes) {
      // Empty again right after a coarse run: the buffer is still starved.
      coarse_run_ = after_coarse_ ? std::min(coarse_run_ * 2, kMostCoarsePictures) : kCoarsePictures;
      coarse_pictures_ = coarse_run_;
    } else if (!coarse && out.prop.f_crf_avg > kCoarsestQp) {
      // Past the coarsest quantizer: a few pictures at it, never a longer run, or a link
      // that starves the buffer now and then (a scroll) would keep the picture coarse.
      coarse_pictures_ = kCoarsePictures;
    }
    after_coarse_ = coarse && coarse_pictures_ == 0;
    EncodedUnit unit;
    unit.bytes.assign(nals[0].p_payload, nals[0].p_payload + size);
    unit.width = width_;
    unit.height = height_;
    unit.keyframe = out.b_keyframe != 0;
    return unit;
  }

  void set_fps(std::uint32_t fps) override {
    fps = clamp_fps(fps);
    if (fps == fps_) return;
    fps_ = fps;
    reconfigure();
  }

  void set_bitrate(std::uint32_t bps) override {
    bps = clamp_bitrate(bps);
    const std::uint32_t diff = bps > bitrate_ ? bps - bitrate_ : bitrate_ - bps;
    if (diff < kBitrateHysteresis) return;
    bitrate_ = bps;
    reconfigure();
  }

  void set_link_rate(std::uint32_t bytes_per_second) override {
    const int unit = link_unit_kbit(bytes_per_second);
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
  X264Encoder(std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t bps)
      : width_(w), height_(h), fps_(fps), bitrate_(bps) {}

  void reconfigure() {
    apply_rate(param_, fps_, bitrate_, unit_kbit_);
    (void)x264_encoder_reconfig(handle_, &param_);
  }

  x264_t* handle_ = nullptr;
  x264_param_t param_{};
  x264_picture_t pic_{};
  bool pic_allocated_ = false;
  ScaleMap map_;
  std::unique_ptr<SliceWorkers> slices_;
  std::uint32_t map_src_w_ = 0, map_src_h_ = 0;
  std::uint32_t width_, height_, fps_, bitrate_;
  int unit_kbit_ = 0;  // the cut the link's rate sets on one unit; 0 = none
  std::uint64_t frames_ = 0;
  int coarse_pictures_ = 0;             // pictures still to code at the coarsest quantizer
  int coarse_run_ = kCoarsePictures;     // how many the last run of them was
  bool after_coarse_ = false;            // the last picture ended such a run
};

}  // namespace

Result<EncoderPtr> new_with_codec(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                  std::uint32_t bitrate, bool hevc) {
  return X264Encoder::open(width, height, fps, bitrate, hevc);
}

EncoderFactory platform_encoder_factory() { return &new_with_codec; }

}  // namespace tavo::remote::video
