#pragma once
// The host's video encoder: RGBA frames in, H.264 (or HEVC, where the platform has it)
// access units out, in Annex-B form with the parameter sets in front of every keyframe.
// One encoder serves one target and is used by one thread at a time; each call encodes
// one frame synchronously (no reordering, no frame delay). The platform back end here is
// libx264 (ultrafast, zero latency, no B-frames); it has no HEVC, so asking for HEVC gives
// an H.264 encoder whose is_hevc() says so. Tests and tools plug in their own encoder
// through an EncoderFactory.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <tuple>
#include <vector>

#include "base/result.hpp"
#include "base/bitrate.hpp"

namespace tavo::remote::video {

/// One encoded access unit and the size it was encoded at.
struct EncodedUnit {
  std::vector<std::uint8_t> bytes;  // Annex B
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool keyframe = false;
  /// The rate control held this picture back (its bits not paid for yet): no bytes. The
  /// caller offers it, or a newer one, again shortly.
  bool skipped = false;
};

inline constexpr std::uint32_t kMinBitrate = 100'000;
inline constexpr std::uint32_t kMaxBitrate = 60'000'000;
inline constexpr std::uint32_t kBitrateHysteresis = 35'000;

/// The encoded size for a source of width x height under `max_height` (0 = none): even
/// sides, at least 16, the shorter side at most max_height (160..4096) and the longer side
/// at most 1920 (max_height <= 1088) or 4096 within 16:9 of it; without a cap the longer
/// side is at most 4096.
std::pair<std::uint32_t, std::uint32_t> compute_scaled_even_dims(std::uint32_t width, std::uint32_t height,
                                                                 std::uint32_t max_height);

/// (QP min, QP max, quality percent) suggested for a size and bitrate.
std::tuple<std::uint8_t, std::uint8_t, std::uint8_t> calc_h264_q_values(std::uint32_t width, std::uint32_t height,
                                                                        std::uint32_t bps);

/// The data-rate limit for a bitrate: bytes per one second.
inline std::uint32_t data_rate_limit_bytes(std::uint32_t bps) {
  return std::max<std::uint32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(bps) * 45 / 100), 196'608);
}

class VideoToolboxH264Encoder {
 public:
  virtual ~VideoToolboxH264Encoder() = default;

  /// Encodes one RGBA frame (rows packed), scaled to compute_scaled_even_dims(width,
  /// height, max_height); a size change re-creates the session. The first frame of a
  /// session is a keyframe. Errors: "RGBA source dimensions out of supported 2..=32768
  /// range", "RGBA frame shorter than expected dimensions", and the back end's own.
  virtual Result<EncodedUnit> encode_rgba_scaled(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                 std::uint32_t height, std::uint32_t max_height,
                                                 bool force_keyframe) = 0;
  Result<EncodedUnit> encode_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                  bool force_keyframe) {
    return encode_rgba_scaled(rgba, width, height, 0, force_keyframe);
  }
  /// 1..144 (0 gives 1); applied when it changes. The pictures' own times, where given,
  /// count before it.
  virtual void set_fps(std::uint32_t fps) = 0;
  /// 100,000..60,000,000; applied when it moves by 35,000 or more.
  virtual void set_bitrate(std::uint32_t bps) = 0;
  /// The rate the link to the viewers was measured to carry (0: not known). Where the back end can, no unit is made larger than a quarter second of it: a
  /// picture that changes whole (a scroll, a keyframe) then leaves in that time, a little
  /// coarser and sharpened by the units after it, instead of in the second the data-rate
  /// limit allows, which video on a slow link would wait behind.
  virtual void set_link_rate(Bitrate link) { (void)link; }
  /// When the picture given next reached the encoder. Where the back end can, its rate
  /// control then spends the bitrate by the time between pictures (not by the frame rate),
  /// and it may skip a picture whose bits the time since the last has not paid for yet: the
  /// unit then comes back empty (no bytes), and the caller codes a later picture. Without
  /// it every picture is coded, and taken to come at the frame rate.
  virtual void set_picture_time(std::chrono::steady_clock::time_point at) { (void)at; }
  virtual std::uint32_t fps() const = 0;
  virtual std::uint32_t bitrate() const = 0;
  virtual bool is_hevc() const = 0;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
};

using EncoderPtr = std::unique_ptr<VideoToolboxH264Encoder>;
/// Makes an encoder for (width, height, fps, bitrate, hevc wanted).
using EncoderFactory =
    std::function<Result<EncoderPtr>(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, bool)>;

/// The platform encoder (libx264), on as many threads as the machine has (up to four).
/// Errors name the failing step.
Result<EncoderPtr> new_with_codec(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                  std::uint32_t bitrate, bool hevc);
/// The same on one thread: x264's threads share out a picture's bits by how far each has
/// come, so that their stream differs from run to run (and with the machine's cores); one
/// codes the same stream on every run and machine, as a simulation that must repeat needs.
Result<EncoderPtr> new_with_codec_on_one_thread(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                                std::uint32_t bitrate, bool hevc);
/// The factory of the platform encoder.
EncoderFactory platform_encoder_factory();

/// The shared checks of encode_rgba_scaled.
Result<void> check_rgba_source(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

}  // namespace tavo::remote::video
