#pragma once
// Takes the H.264 units a controller's frame store holds as the page's live view takes
// them through its frame WebSocket: in order from the last one taken, starting over when
// the stream starts over, and asking the host for a key frame when the store cannot go on
// without one (a unit lost whole on the way) at most every 180 ms, or every 280 ms while
// nothing has come yet. A watcher that only counted units would stop at the first lost one
// for good, where the page asks and goes on.

#include <chrono>
#include <cstdint>

#include "remote/client/trp_remote_client.hpp"

namespace tavo::test {

class PageFollow {
 public:
  using Clock = std::chrono::steady_clock;

  /// Hands each unit ready now to `each(packet, seq)`, oldest first.
  template <class Each>
  void take(remote::client::TrpRemoteClient& session, Each&& each) {
    auto& store = *session.media().frame_store();
    if (const auto epoch = store.stream_epoch(); epoch != epoch_) {
      epoch_ = epoch;
      last_ = 0;
    }
    for (;;) {
      auto next = store.encode_next_h264_packet(last_);
      const auto since = Clock::now() - asked_at_;
      if (next.keyframe_needed) {
        if (since >= kStuckSpacing) ask(session, last_ != 0 ? 2 : 0);
        return;
      }
      if (next.packet.empty()) {
        if (last_ == 0 && session.is_stream_subscribed() && since >= kStartSpacing) ask(session, 0);
        return;
      }
      last_ = next.seq;
      each(next.packet, next.seq);
    }
  }

 private:
  static constexpr auto kStuckSpacing = std::chrono::milliseconds(180);
  static constexpr auto kStartSpacing = std::chrono::milliseconds(280);

  void ask(remote::client::TrpRemoteClient& session, std::uint8_t flags) {
    (void)session.request_keyframe_with_flags(flags);
    asked_at_ = Clock::now();
  }

  std::uint32_t last_ = 0;
  std::uint64_t epoch_ = 0;
  Clock::time_point asked_at_{};
};

}  // namespace tavo::test
