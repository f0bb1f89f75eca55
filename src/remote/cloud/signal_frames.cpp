#include "remote/cloud/signal_frames.hpp"

#include <utility>

namespace tavo::remote::cloud {

Result<void> SignalFrameReader::feed(std::span<const std::uint8_t> bytes) {
  if (pending_.size() + bytes.size() > kMaxSignalPending) {
    return fail("signalling input over " + std::to_string(kMaxSignalPending) + " bytes");
  }
  pending_.append(bytes);
  return {};
}

Result<std::optional<SignalEvent>> SignalFrameReader::next() {
  static constexpr ws::WsLimits kLimits{.max_frame = kMaxSignalFrame, .max_message = kMaxSignalFrame};
  for (;;) {
    auto parsed = ws::try_pop_ws_frame_stateful(pending_, frames_, kLimits);
    if (!parsed) return fail("signalling framing: " + parsed.error().message);
    if (!*parsed) return std::optional<SignalEvent>();
    ws::WsFrame frame = std::move(**parsed);
    switch (frame.kind) {
      case ws::WsFrameKind::text: {
        auto message = proto::cloud::SignalEnvelope::deserialize(frame.payload);
        if (!message) return std::optional<SignalEvent>(SignalUndecodable{std::move(message.error())});
        return std::optional<SignalEvent>(std::move(*message));
      }
      case ws::WsFrameKind::ping:
        return std::optional<SignalEvent>(SignalPing{std::move(frame.payload)});
      case ws::WsFrameKind::close:
        return std::optional<SignalEvent>(SignalClose{});
      case ws::WsFrameKind::binary:
      case ws::WsFrameKind::pong:
        break;
    }
  }
}

}  // namespace tavo::remote::cloud
