#pragma once
// What the host's live video asks of the device behind a target: its newest captured
// frame, a signal for new captures, and the settings of the device's own encoded stream.
// The host server's backend implements it. Every operation may be called from any thread
// and must not block.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/waker.hpp"

namespace tavo::remote::video {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

/// One captured picture: RGBA, 4 bytes a pixel, rows packed.
struct CapturedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t seq = 0;
  std::uint16_t frame_tag = 0;
  SharedBytes rgba;
};

class StreamSource {
 public:
  virtual ~StreamSource() = default;
  virtual std::optional<std::uint32_t> latest_frame_seq(std::string_view target) = 0;
  virtual std::optional<CapturedFrame> latest_rgba_frame(std::string_view target) = 0;
  /// Notified on every new capture of the target; null when the device has no such signal.
  virtual std::shared_ptr<Notifier> frame_notify(std::string_view target) = 0;
  virtual std::optional<std::uint16_t> last_capture_tenths_ms(std::string_view target) = 0;
  virtual void wake_capture(std::string_view target, std::uint32_t fps) = 0;
  virtual void request_h264_keyframe(std::string_view target) = 0;
  virtual void set_h264_bitrate(std::string_view target, std::uint32_t bps) = 0;
  virtual void set_h264_fps(std::string_view target, std::uint32_t fps) = 0;
  virtual void set_h264_max_height(std::string_view target, std::uint32_t height) = 0;
  virtual void set_h264_quality_bounds(std::string_view target, std::uint8_t qp_min, std::uint8_t qp_max,
                                       float quality) {
    (void)target, (void)qp_min, (void)qp_max, (void)quality;
  }
  virtual void set_preferred_stream_h264(std::string_view target, bool on) = 0;
  virtual void set_preferred_stream_hevc(std::string_view target, bool on) = 0;
};

}  // namespace tavo::remote::video
