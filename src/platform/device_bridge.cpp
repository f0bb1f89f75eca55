// The capture and frame-ring lines of the device bridge; the device services' lines are in
// device_services.cpp.
#include "platform/device_bridge.hpp"

#include "platform/device_services.hpp"
#include "platform/main_loop.hpp"
#include "platform/screen_capture.hpp"

namespace tavo::platform::bridge {

Result<void> start_screen_capture() { return screen_capture_start(); }
void stop_screen_capture() { screen_capture_stop(); }
bool is_capturing() { return screen_capture_is_capturing(); }
bool is_screen_capture_available() { return screen_capture_available(); }
std::optional<CapturedRgba> take_rgba_frame(std::uint32_t after_seq,
                                            const std::shared_ptr<std::vector<std::uint8_t>>& scratch) {
  return screen_capture_take_rgba(after_seq, scratch);
}
std::uint32_t latest_capture_seq() { return screen_capture_latest_seq(); }
std::optional<RingRgbaFrame> peek_capture(std::uint32_t after_seq) { return screen_capture_peek(after_seq); }
bool picture_is_current(std::uint32_t width, std::uint32_t height) {
  return screen_capture_picture_is_current(width, height);
}
void present_broadcast_picker(std::optional<std::string_view>) {}

std::optional<RingVideoFrame> take_video_frame(std::uint32_t after_seq) {
  return frame_ring_take_video_frame(after_seq);
}
std::uint32_t latest_video_seq() { return frame_ring_latest_video_seq(); }
void request_keyframe() { frame_ring_request_keyframe(); }
void set_video_stream_hints(std::uint32_t a, std::uint32_t b, bool flag) {
  frame_ring_set_video_stream_hints(a, b, flag);
}
void release_shared_ring() { release_frame_ring(); }

void shutdown_device_services() {
  // Work still queued on the loop may start a recorder or touch the pasteboard: it runs
  // first, and nothing can start either once the loop's thread has ended.
  MainLoop::shutdown_shared();
  screen_capture_shutdown();
  release_pasteboard();
}

}  // namespace tavo::platform::bridge
