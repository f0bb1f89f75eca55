#include "remote/server/media.hpp"

#include <vector>

#include "remote/h264_vt/frame_image.hpp"

namespace tavo::remote::server {

SharedBytes raw_rgba_packet(const RgbaFrame& frame) {
  if (!frame.rgba || frame.rgba->empty()) return nullptr;
  auto packet = h264_vt::encode_raw_video_frame_packet(*frame.rgba, frame.width, frame.height, frame.seq,
                                                       frame.frame_tag);
  if (packet.empty()) return nullptr;
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(packet));
}

}  // namespace tavo::remote::server
