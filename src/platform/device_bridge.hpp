#pragma once
// The device bridge: every service of the device that the application core uses, in one
// table. Results are owned values; nothing is released by the caller. Any thread may call.
// Services that belong to the main loop (main_loop.hpp) hop there; the waiting ones wait
// with a fixed bound and then answer the fallback their line names, while the work still
// completes later. No function reports why it failed: the caller words its own error.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/frame_ring.hpp"
#include "platform/screen_capture.hpp"

namespace tavo::platform::bridge {

// --- device services --------------------------------------------------------------

/// Sets up audio playback (nothing to set up on this build) and registers the lifecycle
/// observers once.
void configure_audio_session();

/// The device's name with its system and version (main loop, 1,000 ms; then
/// "iPhone (iOS)"). On this build: the host name, the kernel's name and release.
std::optional<std::string> get_device_name();

/// The pasteboard's text through the cache (main loop, 1,000 ms; then the cached text);
/// none when it holds no text.
std::optional<std::string> get_clipboard();

/// Writes `text` to the pasteboard (main loop, 800 ms). True only when the pasteboard
/// holds it: a write that did not happen within the bound is dropped and answers false.
/// False for a text that is not UTF-8 or holds a NUL.
bool set_clipboard(std::string_view text);

/// Hands an http or https URL to the desktop's opener (`xdg-open URL`, as one argument,
/// never through a shell), queued on the main loop. False for any other scheme and for an
/// empty, non-UTF-8 or unparsable URL; true says only that it was handed over.
bool open_external_url(std::string_view url);

/// Keeps the screen awake or lets it sleep: no screen lock to hold off on this build.
void set_keep_screen_awake(bool on);

/// One haptic tap (0 light, 1 medium, 2 or more rigid): no haptics on this build.
void haptic_tap(int style);

/// Text of the first QR code in an RGBA picture (R, G, B, A per pixel, rows without
/// padding) on the calling thread; none when there is none. `width` and `height` must lie
/// in 1 to 4,096 (checked before any arithmetic) and `rgba` hold width x height x 4 bytes.
std::optional<std::string> decode_qr_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                          std::uint32_t height);

/// Whether biometric authentication can be used: never on this build (no sensor).
bool biometric_available();

/// Asks for biometric authentication with `reason` (none or empty: the default reason):
/// always refused on this build.
bool authenticate_biometric(std::optional<std::string_view> reason);

/// Whether the camera may be used. On this build the camera belongs to the web view,
/// whose own prompt asks the user, so the device side allows it.
bool ensure_camera_permission();

// --- screen capture (screen_capture.hpp) -------------------------------------------

/// Starts capture (main loop, 15 s): done when a source delivers afterwards, else why not
/// (screen_capture_start). A recorder that starts only after the bound is stopped again, so
/// a refusal means no capture.
Result<void> start_screen_capture();
void stop_screen_capture();
bool is_capturing();
/// Whether the in-app recorder can record now (main loop, 800 ms; then on the caller).
bool is_screen_capture_available();
/// The newest picture, the producer's converted into `scratch` (screen_capture_take_rgba).
std::optional<CapturedRgba> take_rgba_frame(std::uint32_t after_seq,
                                            const std::shared_ptr<std::vector<std::uint8_t>>& scratch);
std::uint32_t latest_capture_seq();
/// The size and sequence of the picture take_rgba_frame would give, nothing taken
/// (screen_capture_peek).
std::optional<RingRgbaFrame> peek_capture(std::uint32_t after_seq);
/// Whether a picture of that size shows the screen at its size now
/// (screen_capture_picture_is_current).
bool picture_is_current(std::uint32_t width, std::uint32_t height);
/// Shows the system's broadcast picker: this build has none (a producer is started on its
/// own), so nothing is shown.
void present_broadcast_picker(std::optional<std::string_view> extension_id);

// --- broadcast frame ring (frame_ring.hpp) -----------------------------------------

std::optional<RingVideoFrame> take_video_frame(std::uint32_t after_seq);
std::uint32_t latest_video_seq();
void request_keyframe();
void set_video_stream_hints(std::uint32_t a, std::uint32_t b, bool flag);
void release_shared_ring();

// --- the end of the program ------------------------------------------------------

/// Ends every thread of the device services, each before what it uses: the main loop
/// (work already queued still runs), then the screen recorder and its heartbeat, then the
/// pasteboard's thread. Afterwards the services refuse new work. Called once, when nothing
/// that calls them runs any more.
void shutdown_device_services();

}  // namespace tavo::platform::bridge
