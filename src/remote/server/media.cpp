#include "remote/server/media.hpp"

#include <vector>

#include "remote/video/frame_image.hpp"

namespace tavo::remote::server {

std::array<std::uint8_t, proto::wire::VideoFrameHeader::kSize> raw_rgba_header(const video::CapturedFrame& frame) {
  proto::wire::VideoFrameHeader h;
  h.codec = proto::wire::VideoFrameCodec::RawRgba;
  h.keyframe = true;
  h.frame_aux = frame.frame_tag;
  h.width = frame.width;
  h.height = frame.height;
  h.frame_seq = frame.seq;
  h.payload_len = static_cast<std::uint32_t>(frame.rgba ? frame.rgba->size() : 0);
  return proto::wire::VideoFrameHeader::encode(h);
}

SharedBytes raw_rgba_packet(const video::CapturedFrame& frame) {
  if (!frame.rgba || frame.rgba->empty()) return nullptr;
  auto packet = video::encode_raw_video_frame_packet(*frame.rgba, frame.width, frame.height, frame.seq,
                                                       frame.frame_tag);
  if (packet.empty()) return nullptr;
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(packet));
}

}  // namespace tavo::remote::server
