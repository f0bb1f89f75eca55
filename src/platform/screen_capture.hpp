#pragma once
// Pictures of this device's screen for its host, from two sources:
// - the broadcast producer, a separate process publishing into the frame ring
//   (frame_ring.hpp), which always takes precedence while it is live;
// - the in-app recorder: a screen recorder that hands every picture (a "sample") to this
//   module, which converts it to upright RGBA of at most 1,920 pixels on the long edge and
//   keeps the latest one. On this build the recorder is an X11 screen grabber
//   (x11_capture.hpp) when DISPLAY names a server; tests and benchmarks install their own.
//
// Every function may be called from any thread; the in-app state sits behind one lock,
// and the conversion of a sample runs under it, so a take never sees half a picture.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

#include "platform/frame_ring.hpp"
#include "platform/heap_bytes.hpp"

namespace tavo::platform {

enum class SampleFormat : std::uint8_t {
  bgra,        // 32-bit B, G, R, A
  nv12_video,  // bi-planar 4:2:0, luma 16..235
  nv12_full,   // bi-planar 4:2:0, luma 0..255
  other,       // not converted
};

/// One picture of a recorder, borrowed for the duration of the call.
struct CaptureSample {
  SampleFormat format = SampleFormat::bgra;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::uint8_t* plane0 = nullptr;  // BGRA pixels or luma
  std::size_t stride0 = 0;
  const std::uint8_t* plane1 = nullptr;  // interleaved Cb Cr (NV12 only)
  std::size_t stride1 = 0;
  /// The image orientation code 1 to 8 (1 upright; 5 to 8 swap the sides); others count as 1.
  std::int32_t orientation = 1;
};

/// What a screen recorder does for this module.
class ScreenRecorder {
 public:
  using SampleSink = std::function<void(const CaptureSample&)>;
  virtual ~ScreenRecorder() = default;
  // Called on the main loop (main_loop.hpp).
  /// Whether recording can start now.
  virtual bool available() = 0;
  /// Starts recording: samples reach `sink` on the recorder's own thread until stop, and
  /// `stopped` runs there once when the recorder stops by itself (lost display, error).
  virtual bool start(SampleSink sink, std::function<void()> stopped) = 0;
  /// Stops and waits until no sample is being delivered any more.
  virtual void stop() = 0;
  virtual bool recording() = 0;
  /// Why the last `available` or `start` said no, as "CODE: text" in a person's words;
  /// empty when the recorder knows no more (then the user is taken to have declined).
  virtual std::string refusal() { return {}; }
  /// The size of the screen it records as it is now, asked of the display (any thread);
  /// none when it cannot tell.
  virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> screen_size() { return std::nullopt; }
};

/// Installs the recorder of this process (null: none). Without one installed, the X11
/// grabber is made on first use when DISPLAY is set.
void set_screen_recorder(std::shared_ptr<ScreenRecorder> recorder);

/// 1 while a source shares the screen: the producer is live, or the in-app recorder runs.
/// The in-app capture ends only when its recorder says so (it stopped by itself, or a tick
/// finds it not recording) or on screen_capture_stop: time without pictures, however long
/// (a still screen, the process stopped or the machine asleep), never ends it.
bool screen_capture_is_capturing();

/// Whether an in-app picture of `width` x `height` shows the recorder's screen at the size
/// it has now: false once the screen has changed size and no picture of that size has come
/// yet. True while the producer is live, and for a recorder that cannot tell its screen's
/// size.
bool screen_capture_picture_is_current(std::uint32_t width, std::uint32_t height);

/// The in-app recorder's timings; tests shorten or stretch them.
struct CaptureTimings {
  /// How often the running capture asks the recorder whether it still records.
  std::chrono::milliseconds heartbeat_period{500};
  /// How long a start waits for the recorder.
  std::chrono::milliseconds start_bound{15'000};
};

/// Starts capture: when already capturing, asks the producer for a key frame; else starts
/// the in-app recorder on the main loop, waiting `timings.start_bound` at most. Whether
/// capture runs afterwards, else why not: "SCREEN_DISPLAY_MISSING: ..." without a recorder
/// (no X display named), the recorder's refusal (`ScreenRecorder::refusal`), else
/// kScreenShareDeclined; "SCREEN_RECORDER_TIMEOUT: ..." past the bound, and a recorder
/// that starts only after it is stopped again.
Result<void> screen_capture_start(const CaptureTimings& timings = {});

/// The refusal of a recorder that says no more: the user declined to share the screen.
inline constexpr std::string_view kScreenShareDeclined = "iOS ReplayKit 屏幕共享未授权或被取消";

/// Asks the producer to stop, stops the in-app recorder and frees its picture.
void screen_capture_stop();

/// The program ends: stops the in-app recorder and its heartbeat and waits for both
/// threads, frees the picture, and refuses every later start. Called once, after the main
/// loop is shut down (so that no start runs beside it).
void screen_capture_shutdown();

/// Whether the in-app recorder could record now (asked on the main loop, 800 ms; then on
/// the calling thread).
bool screen_capture_available();

/// A captured picture, the same shape whichever source gave it: its size and sequence, and
/// its width x height x 4 bytes, which nobody writes while anyone holds them.
struct CapturedRgba {
  RingRgbaFrame frame;
  std::shared_ptr<const std::vector<std::uint8_t>> rgba;
};

/// The producer's raw frame when newer than `after_seq`, converted into `scratch` (its
/// storage reused; the picture's bytes are then `scratch`'s, untouched when none is
/// taken), else the in-app picture when it is newer (any picture for 0), handed out as it
/// is: a take copies nothing. Each source counts its own sequence numbers.
std::optional<CapturedRgba> screen_capture_take_rgba(std::uint32_t after_seq,
                                                     const std::shared_ptr<std::vector<std::uint8_t>>& scratch);

/// The producer's capture sequence while it is live and non-zero, else the in-app one.
std::uint32_t screen_capture_latest_seq();

/// The size and sequence of the picture screen_capture_take_rgba would hand out after
/// `after_seq`, without taking it (nothing converted or copied).
std::optional<RingRgbaFrame> screen_capture_peek(std::uint32_t after_seq);

/// The platform's low-memory notice: frees the in-app picture unless capture runs.
void screen_capture_memory_warning();

/// The in-app recorder's sample handler (recorders call it; tests feed it directly).
void screen_capture_deliver_sample(const CaptureSample& sample);

/// Size of the in-app picture for a sample of `width` x `height` in `orientation`:
/// upright, the long edge at most 1,920, each side even and at least 16.
std::pair<std::uint32_t, std::uint32_t> inapp_picture_size(std::uint32_t width, std::uint32_t height,
                                                          std::int32_t orientation);

}  // namespace tavo::platform
