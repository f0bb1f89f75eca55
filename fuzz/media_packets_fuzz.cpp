// The host-to-controller media packets: video frames (with zlib pixel inflation), video
// acknowledgements, pipeline telemetry, audio frames (PCM and IMA ADPCM) and cursor shapes.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "proto/wire/audio.hpp"
#include "proto/wire/cursor.hpp"
#include "proto/wire/frame_inflate.hpp"
#include "proto/wire/qos.hpp"
#include "proto/wire/video.hpp"

using namespace tavo::proto::wire;

namespace {

bool inside(Bytes view, Bytes whole) {
  return view.empty() ||
         (view.data() >= whole.data() && view.data() + view.size() <= whole.data() + whole.size());
}

// A decoded fixed packet, encoded again, decodes to the same value.
template <class T>
void round_trip(Bytes p) {
  const auto v = T::decode(p);
  if (!v) return;
  if constexpr (std::is_same_v<T, VideoFrameAck>) {
    if (T::decode(T::encode_ext(*v)).value() != *v) __builtin_trap();
  } else if constexpr (std::is_same_v<T, AudioFrameHeader>) {
    // The header alone, without its payload: its bytes are the packet's first 16.
    const auto head = T::encode(*v);
    if (!std::equal(head.begin(), head.end(), p.begin())) __builtin_trap();
  } else {
    if (T::decode(T::encode(*v)).value() != *v) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes p(data, size);

  if (auto frame = VideoFrameHeader::decode_packet(p)) {
    if (!inside(frame->payload, p) || frame->payload.size() != frame->header.payload_len) {
      __builtin_trap();
    }
    // Small limits keep each run fast; the bound itself is what is under test.
    static FrameInflater inflater;
    static std::vector<std::uint8_t> out(64 * 64 * 4 + 1, 0x5A);
    const FrameLimits limits{.max_width = 64, .max_height = 64};
    if (auto n = inflater.inflate(*frame, std::span(out).first(64 * 64 * 4), limits)) {
      if (*n != inflated_frame_size(frame->header, limits).value()) __builtin_trap();
    }
    if (out.back() != 0x5A) __builtin_trap();
    std::vector<std::uint8_t> packet(VideoFrameHeader::kSize + frame->payload.size());
    if (!VideoFrameHeader::encode_with_payload(frame->header, frame->payload, packet)) {
      __builtin_trap();
    }
    const auto back = VideoFrameHeader::decode_packet(packet);
    if (!back || back->header != frame->header) __builtin_trap();
  }

  round_trip<VideoFrameAck>(p);
  round_trip<QosPipelineTelemetry>(p);
  round_trip<CursorShapeSync>(p);
  round_trip<AudioFrameHeader>(p);

  if (auto header = AudioFrameHeader::decode(p)) {
    static std::vector<std::int16_t> samples(65535 * 255);
    const std::size_t count = audio_frame_value_count(*header);
    if (auto decoded = decode_audio_frame_to_interleaved_i16(p, samples)) {
      if (decoded->value_count != count || count > samples.size()) __builtin_trap();
    }
    // A buffer one sample short is refused, never overrun.
    if (count > 0 && decode_audio_frame_to_interleaved_i16(p, std::span(samples).first(count - 1))) {
      __builtin_trap();
    }
  }
  return 0;
}
