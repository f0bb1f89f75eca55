// The controller's live-video ingest: arbitrary bytes as video packets (picture decoding
// capped by a small target resolution, encoded units with parameter-set rebuild) and as
// raw access units in the frame store, with consumers taking packets between them.
// Checks: nothing crashes, every picture stored has width x height x 4 bytes, every
// encoded packet has its 20-byte header and the queue never delivers a sequence number
// it does not hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "proto/wire/le.hpp"
#include "remote/frame_ws/client_media.hpp"

using namespace tavo::remote::frame_ws;

namespace {

class NullLink : public MediaLink {
  bool is_connected() const override { return true; }
  bool try_send_udp_ctrl_now(std::span<const std::uint8_t>) override { return false; }
  bool queue_binary(std::vector<std::uint8_t>) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto store = std::make_shared<LatestRemoteFrameStore>();
  ClientMedia media(store);
  media.set_picture_limit(std::pair{64u, 64u});
  NullLink link;
  // Chunks split by the byte 0xFF; each chunk is one packet or unit.
  std::size_t start = 0;
  std::uint32_t seq = 0, last = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i != size && data[i] != 0xFF) continue;
    std::span<const std::uint8_t> chunk(data + start, i - start);
    start = i + 1;
    if (chunk.empty()) continue;
    if (chunk[0] == 0x10) {
      media.ingest_inbound_video_packet(link, chunk);
    } else {
      EncodedH264Frame u;
      u.data = std::make_shared<const std::vector<std::uint8_t>>(chunk.begin(), chunk.end());
      u.seq = (chunk[0] & 0x80) ? seq + (chunk[0] & 0x0F) : ++seq;
      u.keyframe = (chunk[0] & 0x40) != 0;
      u.hevc = (chunk[0] & 0x20) != 0;
      store->store_h264(std::move(u));
    }
    if (auto pic = store->latest(); pic && pic->rgba->size() != std::size_t{pic->width} * pic->height * 4) std::abort();
    auto next = store->encode_next_h264_packet(last);
    if (!next.packet.empty()) {
      if (next.packet.size() < kEncodedPacketHeader) std::abort();
      if (tavo::proto::wire::le::u32(next.packet.data() + 12) != next.seq) std::abort();
      last = next.seq;
    }
    (void)store->needs_bootstrap_keyframe();
    (void)store->has_ready_h264_after(last);
  }
  return 0;
}
