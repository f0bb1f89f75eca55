#pragma once
// The C-callable device bridge, as the application core calls it: plain C types only.
// Strings in are borrowed NUL-terminated UTF-8 (null means none); strings out are heap
// copies released with tavo_ios_free_str; buffers out are heap blocks with their length,
// released with tavo_ios_free_buf; booleans are int (1 yes, 0 no). Any thread may call.

#include <cstddef>
#include <cstdint>

extern "C" {

char* tavo_ios_free_str(char* text);
void tavo_ios_free_buf(std::uint8_t* buffer);

char* tavo_ios_get_device_name(void);
char* tavo_ios_get_clipboard(void);
int tavo_ios_set_clipboard(const char* text);

int tavo_ios_is_capturing(void);
int tavo_ios_start_screen_capture(void);
void tavo_ios_stop_screen_capture(void);
int tavo_ios_is_screen_capture_available(void);
int tavo_ios_take_rgba_frame(std::uint32_t after_seq, std::uint32_t* out_width, std::uint32_t* out_height,
                             std::uint32_t* out_seq, std::uint8_t** out_data, std::size_t* out_size);
std::uint32_t tavo_ios_latest_capture_seq(void);

int tavo_ios_take_video_frame(std::uint32_t after_seq, std::uint32_t* out_width, std::uint32_t* out_height,
                              std::uint32_t* out_seq, std::uint16_t* out_rotation, std::uint8_t* out_keyframe,
                              std::uint8_t* out_codec_one, std::uint8_t** out_data, std::size_t* out_size);
std::uint32_t tavo_ios_latest_video_seq(void);
void tavo_ios_request_keyframe(void);
void tavo_ios_set_video_stream_hints(std::uint32_t a, std::uint32_t b, int flag);
void tavo_ios_release_shared_ring(void);

}  // extern "C"
