#pragma once
// The producer's side of the broadcast frame ring: on the phone a broadcast extension, on
// this build any process that shares a screen (a capture tool, the host's tests and
// benchmarks). It maps the ring file by itself, keeps its heartbeat, publishes raw NV12
// frames in the raw slot and encoded frames in the six encoded slots (key frames also in
// the resync slot), each under the slot's sequence word, and reads the consumers'
// requests. One producer per ring; its calls come from one thread at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "base/result.hpp"

namespace tavo::platform {

class FrameRingProducer {
 public:
  /// Maps `file` (created 0600 and sized when needed) and initialises its header.
  /// Errors: "ring file {}: {}" with the system's text.
  static Result<std::unique_ptr<FrameRingProducer>> open(const std::filesystem::path& file);
  ~FrameRingProducer();
  FrameRingProducer(const FrameRingProducer&) = delete;
  FrameRingProducer& operator=(const FrameRingProducer&) = delete;

  /// Marks the producer active with a heartbeat of now.
  void beat();
  /// Marks the producer inactive.
  void stop();

  /// Publishes one NV12 frame (even width and height, at least 2, width x height x 3/2
  /// bytes of at most 972,000). Answers its sequence number. "INVALID_ARGUMENT: ..." else.
  Result<std::uint32_t> publish_raw_nv12(std::uint32_t width, std::uint32_t height, bool full_range,
                                         std::span<const std::uint8_t> nv12);
  /// The same from RGBA pixels, converted to video-range NV12.
  Result<std::uint32_t> publish_raw_rgba(std::uint32_t width, std::uint32_t height,
                                         std::span<const std::uint8_t> rgba);
  /// Publishes one encoded frame (1 to 524,288 bytes) as the next video sequence number,
  /// which it answers; a key frame also becomes the resync slot's frame.
  Result<std::uint32_t> publish_encoded(std::uint32_t width, std::uint32_t height, std::uint32_t codec,
                                        bool keyframe, std::uint32_t rotation,
                                        std::span<const std::uint8_t> data);

  std::uint32_t keyframe_requests() const;
  bool stop_requested() const;
  std::uint8_t* data() const { return ring_; }

 private:
  explicit FrameRingProducer(std::uint8_t* ring) : ring_(ring) {}
  std::uint8_t* ring_;
  std::uint32_t raw_seq_ = 0;
  std::uint32_t video_seq_ = 0;
  std::unique_ptr<std::uint8_t[]> nv12_;
};

/// RGBA to video-range NV12 (BT.601, chroma averaged over 2 x 2 blocks); `width` and
/// `height` even, `nv12` holds width x height x 3/2 bytes.
void rgba_to_nv12(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint8_t* nv12);

}  // namespace tavo::platform
