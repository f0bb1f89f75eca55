#pragma once
// The items every part of a host session hands to the session's writer, the one task
// that writes the WebSocket. Control items (a queue held to the session's outbound byte
// budget) leave before video items (a queue of 4 that the media pump fills without
// waiting, dropping a frame when it is full), so a slow link lowers the frame rate instead
// of delaying replies; only a transfer's pieces share the link with video instead.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/messages/event.hpp"
#include "proto/wire/video.hpp"
#include "remote/e2ee/handshake.hpp"
#include "remote/e2ee/record.hpp"
#include "remote/server/backend.hpp"
#include "remote/udp_fast/mux.hpp"
#include "remote/server/wake.hpp"

namespace tavo::remote::server {

/// Storage of large reply texts (file chunks) kept for the next one: the writer gives a
/// text back once it is sealed and the producer writes its next reply into it, so a run of
/// chunks faults in no fresh pages. Keeps at most kKept texts; safe from any thread. Its
/// owner lets it go when the run ends, and with it what it keeps.
class ReplyTextStore {
 public:
  static constexpr std::size_t kKept = 3;
  /// A kept text, empty but with its storage; or a new empty one.
  std::string take();
  /// Keeps `text` for a later take when there is room; else it is let go.
  void give(std::string text);

 private:
  std::mutex lock_;
  std::vector<std::string> kept_;
};

struct ServerCtrlOutbound {
  /// The handshake reply (written unsealed) and the sending half (installed after it).
  struct E2eeReady {
    e2ee::HandshakeFrame reply{};
    e2ee::TrpE2eeHalfCipher cipher;
  };
  struct UdpAttached {
    std::shared_ptr<udp_fast::HostUdpSessionHandle> handle;
  };
  /// Media stays off the fast path until now + hold.
  struct UdpPause {
    std::chrono::milliseconds hold{0};
  };
  struct JsonText {
    std::string text;
    std::weak_ptr<ReplyTextStore> store;  // where the text goes once sealed, if still there
  };
  struct Binary {
    std::vector<std::uint8_t> bytes;
  };
  struct Audio {
    SharedBytes packet;
  };
  struct Pong {
    std::string payload;
    std::shared_ptr<void> held;  // let go when the pong is written or dropped
  };
  struct Close {};

  std::variant<E2eeReady, UdpAttached, UdpPause, JsonText, Binary, Audio, Pong, Close> value;
  /// A piece of a transfer (a file chunk): beside subscribed video it shares the link
  /// instead of going first (SendBacklog), and it leaves on its own, paced to the link.
  bool transfer = false;
};

struct ServerVideoOutbound {
  /// The complete video packet (VideoFrameHeader and payload); or, when `header` is set,
  /// only the payload, shared with the device's frame, which is never copied for the
  /// WebSocket.
  SharedBytes packet;
  std::optional<std::array<std::uint8_t, proto::wire::VideoFrameHeader::kSize>> header;
  std::uint32_t frame_seq = 0;
  std::uint32_t rtx_bitrate_bps = 0;  // 0: unchanged
  std::uint8_t fec_group = 0;         // 0: no parity

  std::size_t size() const { return (header ? header->size() : 0) + (packet ? packet->size() : 0); }
  /// The packet in one piece (the fast path and media lanes need it so).
  SharedBytes joined() const;
};

/// How long one video frame took to leave (zero over UDP).
struct FlushReport {
  std::uint32_t frame_seq = 0;
  std::size_t bytes = 0;
  std::chrono::nanoseconds duration{0};
  bool socket = false;  // written on the connection itself (not over UDP)
};

/// Messages produced later by background work: (request id or none, messages).
struct EventBatch {
  std::optional<std::uint64_t> req_id;
  std::vector<proto::messages::TrpRpcMessage> messages;
  std::size_t payload_bytes = 0;  // the bulk it carries, as its producer counts it
};

/// What a queued item holds, as charged to the session's outbound budget.
std::size_t queued_bytes(const ServerCtrlOutbound& item);
std::size_t queued_bytes(const EventBatch& batch);

/// The budget of a session before it authenticates, and after.
inline constexpr std::size_t kOutboundBudgetBeforeAuth = 262'144;
inline constexpr std::size_t kOutboundBudget = 8'388'608;
/// Pongs a session may owe while its budget is full. A controller that reads owes one or
/// two (it pings every 2 s); one that pings without reading reaches this and is cut.
inline constexpr std::size_t kOwedPongBytesMax = 65'536;

using ControlQueue = WakeQueue<ServerCtrlOutbound>;
/// Input and acknowledgement packets that arrived over the fast path.
using FastPathInputQueue = WakeQueue<std::vector<std::uint8_t>>;
using VideoQueue = WakeQueue<ServerVideoOutbound>;
using FlushQueue = WakeQueue<FlushReport>;
using EventQueue = WakeQueue<EventBatch>;

inline constexpr std::size_t kVideoQueueCapacity = 4;

/// Queues `message` as JSON text (with `req_id` when given). A message that cannot be
/// written is dropped alone; false only when the queue is closed (the writer has ended).
bool queue_message(ControlQueue& control, const proto::messages::TrpRpcMessage& message,
                   std::optional<std::uint64_t> req_id);

}  // namespace tavo::remote::server
