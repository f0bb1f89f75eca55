#pragma once
// What the device requests decide for the session's stream.

#include <cstdint>
#include <span>

#include "proto/records/enums.hpp"
#include "remote/server/request_state.hpp"

namespace tavo::remote::server {

/// The encoded codecs a subscription asks for. A controller that takes HEVC also takes
/// H.264; one that takes neither gets the raw picture formats.
struct StreamCodecs {
  bool h264 = false;
  bool hevc = false;
  friend bool operator==(const StreamCodecs&, const StreamCodecs&) = default;
};
StreamCodecs stream_codecs_for(std::span<const proto::records::VideoFrameCodec> accepted);

/// The stream quality that follows a display resolution change: "Ultra" bounded by the
/// shorter side when the new size is at least 480 on that side, else "Auto" (a size of 0
/// restores the native resolution).
StreamQualityRequest quality_for_display_resolution(std::uint32_t width, std::uint32_t height);

}  // namespace tavo::remote::server
