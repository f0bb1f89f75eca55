#pragma once
// What a controller session asks of its host's stream: subscribe and unsubscribe, quality,
// cursor capture, and the repetition of all of it on a new session to the same host
// (after a transport upgrade). Each request records what was asked before it is sent, so
// the records say what was last asked, not what the host confirmed.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "proto/records/enums.hpp"

namespace tavo::remote::client {

class TrpRemoteClient;
using proto::records::StreamQualityPreset;
using proto::records::VideoFrameCodec;

/// The records a session keeps (each replaced whole under the lock; the last writer wins).
/// The lock is held for a copy or an assignment only: the requests are made from
/// commands on their own threads, and the session's tasks only read the watched target.
struct StreamRequestRecords {
  struct Subscription {
    std::string target_id;
    std::uint32_t fps = 0;
    std::vector<VideoFrameCodec> codecs;
  };
  struct Quality {
    std::string target_id;
    std::optional<std::uint32_t> max_fps;
    std::optional<std::uint32_t> max_height_px;
    std::optional<std::uint32_t> bitrate_kbps;
    StreamQualityPreset preset = StreamQualityPreset::Auto;
    std::optional<bool> dynamic_fps;
  };
  mutable std::mutex mu;
  std::optional<Subscription> subscription;
  std::optional<Quality> quality;
  std::optional<std::pair<std::string, bool>> cursor_capture;
  bool auto_clipboard = false;
  /// The subscribed stream's target as the keyframe watchdog sees it.
  std::optional<std::string> watched_target;
};

/// Records the subscription, prepares the frame store (encoded mode when the codecs hold
/// an Annex-B codec), caps pictures by the target's resolution and asks the host (10 s).
boost::asio::awaitable<Result<void>> subscribe_stream_with_codecs(TrpRemoteClient& session, std::string target_id,
                                                                  std::uint32_t fps,
                                                                  std::vector<VideoFrameCodec> codecs);
/// Clears the record and the store's units and arrival statistics, then asks (5 s).
boost::asio::awaitable<Result<void>> unsubscribe_stream(TrpRemoteClient& session);
/// Heights are sent within 720..2160 (0 and none as none). A host that does not know the
/// `original` preset gets `ultra` at 2160 and 45,000 kbit/s unless given.
boost::asio::awaitable<Result<void>> set_stream_quality_ex(TrpRemoteClient& session, std::string target_id,
                                                           StreamQualityPreset preset,
                                                           std::optional<std::uint32_t> max_fps,
                                                           std::optional<std::uint32_t> max_height_px,
                                                           std::optional<std::uint32_t> bitrate_kbps,
                                                           std::optional<bool> dynamic_fps);
boost::asio::awaitable<Result<void>> set_cursor_capture(TrpRemoteClient& session, std::string target_id, bool capture);
/// Repeats `source`'s cursor, front-end acknowledgement switch, auto clipboard,
/// subscription, quality and cursor capture on `session`; waits at most 120 ms for a first
/// decodable picture. Never fails.
boost::asio::awaitable<void> clone_stream_state_from(TrpRemoteClient& session, TrpRemoteClient& source);

bool is_stream_subscribed(const TrpRemoteClient& session);
std::optional<std::pair<std::uint64_t, std::uint64_t>> live_stream_frame_age_and_p95_ms(const TrpRemoteClient& session);

/// The height sent for a requested maximum height: none for none or 0, else 720..2160.
std::optional<std::uint32_t> normalized_max_height(std::optional<std::uint32_t> height);

}  // namespace tavo::remote::client
