#include "platform/ios_bridge.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/device_services.hpp"
#include "platform/frame_ring.hpp"
#include "platform/screen_capture.hpp"

namespace {

char* heap_string(std::string_view s) {
  auto* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

}  // namespace

extern "C" {

char* tavo_ios_free_str(char* text) {
  std::free(text);
  return nullptr;
}

void tavo_ios_free_buf(std::uint8_t* buffer) { std::free(buffer); }

char* tavo_ios_get_device_name(void) { return heap_string(tavo::platform::device_name()); }

char* tavo_ios_get_clipboard(void) {
  auto text = tavo::platform::clipboard_read();
  return text ? heap_string(*text) : nullptr;
}

int tavo_ios_set_clipboard(const char* text) {
  if (text == nullptr) return 0;
  return tavo::platform::clipboard_write(text) ? 1 : 0;
}

int tavo_ios_is_capturing(void) { return tavo::platform::screen_capture_is_capturing() ? 1 : 0; }
int tavo_ios_start_screen_capture(void) { return tavo::platform::screen_capture_start() ? 1 : 0; }
void tavo_ios_stop_screen_capture(void) { tavo::platform::screen_capture_stop(); }
int tavo_ios_is_screen_capture_available(void) { return tavo::platform::screen_capture_available() ? 1 : 0; }

int tavo_ios_take_rgba_frame(std::uint32_t after_seq, std::uint32_t* out_width, std::uint32_t* out_height,
                             std::uint32_t* out_seq, std::uint8_t** out_data, std::size_t* out_size) {
  if (out_width == nullptr || out_height == nullptr || out_seq == nullptr || out_data == nullptr ||
      out_size == nullptr)
    return 0;
  *out_data = nullptr;
  *out_size = 0;
  auto f = tavo::platform::screen_capture_take_rgba(after_seq);
  if (!f) return 0;
  *out_width = f->width;
  *out_height = f->height;
  *out_seq = f->seq;
  *out_size = f->size;
  *out_data = f->rgba.release();
  return 1;
}

std::uint32_t tavo_ios_latest_capture_seq(void) { return tavo::platform::screen_capture_latest_seq(); }

int tavo_ios_take_video_frame(std::uint32_t after_seq, std::uint32_t* out_width, std::uint32_t* out_height,
                              std::uint32_t* out_seq, std::uint16_t* out_rotation, std::uint8_t* out_keyframe,
                              std::uint8_t* out_codec_one, std::uint8_t** out_data, std::size_t* out_size) {
  if (out_width == nullptr || out_height == nullptr || out_seq == nullptr || out_data == nullptr ||
      out_size == nullptr)
    return 0;
  *out_data = nullptr;
  *out_size = 0;
  auto f = tavo::platform::frame_ring_take_video_frame(after_seq);
  if (!f) return 0;
  *out_width = f->width;
  *out_height = f->height;
  *out_seq = f->seq;
  if (out_rotation != nullptr) *out_rotation = f->rotation;
  if (out_keyframe != nullptr) *out_keyframe = f->keyframe ? 1 : 0;
  if (out_codec_one != nullptr) *out_codec_one = f->codec_one ? 1 : 0;
  *out_size = f->size;
  *out_data = f->data.release();
  return 1;
}

std::uint32_t tavo_ios_latest_video_seq(void) { return tavo::platform::frame_ring_latest_video_seq(); }
void tavo_ios_request_keyframe(void) { tavo::platform::frame_ring_request_keyframe(); }
void tavo_ios_set_video_stream_hints(std::uint32_t a, std::uint32_t b, int flag) {
  tavo::platform::frame_ring_set_video_stream_hints(a, b, flag != 0);
}
void tavo_ios_release_shared_ring(void) { tavo::platform::release_frame_ring(); }

}  // extern "C"
