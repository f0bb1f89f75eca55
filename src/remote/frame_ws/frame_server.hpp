#pragma once
// The loopback frame socket of the front-end: a WebSocket server on 127.0.0.1 (a port the
// system picks) that streams one host's live video, audio and cursor packets to the page
// and relays the page's input and video acknowledgements to that host's session.
//
// Admission, in order: loopback peers only; at most kMaxUnauthenticated connections that
// have not yet proved a ticket; the upgrade request within its deadline and line limits,
// with no ticket in its path, a loopback Host naming this port, a local Origin and a key;
// then, within kAuthDeadline of the upgrade, a first text message {"op":"auth","ticket":...}
// whose one-time ticket names a host with a session. Bytes the page sends right behind
// its upgrade request or its first message are kept for the session.
//
// The session follows the host, not one session object: when the controller reconnects,
// the socket switches to the new session without the page noticing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/waker.hpp"
#include "remote/frame_ws/client_media.hpp"
#include "remote/frame_ws/ticket_store.hpp"

namespace tavo::remote::frame_ws {

/// What the frame socket needs of one controller session.
class FrameWsClient {
 public:
  virtual ~FrameWsClient() = default;
  virtual bool is_connected() const = 0;
  /// `waker` is poked when the session goes down.
  [[nodiscard]] virtual Notifier::Subscription subscribe_disconnect(const std::shared_ptr<Waker>& waker) = 0;
  virtual bool is_stream_subscribed() const = 0;
  virtual ClientMedia& media() = 0;
  virtual MediaLink& link() = 0;
};

/// The connected-clients table as the frame socket reads it: the session registered for a
/// host id, or null. Called from connection tasks; must not block.
using FrameWsClientLookup = std::function<std::shared_ptr<FrameWsClient>(const std::string& host_id)>;

struct FrameWsLimits {
  std::chrono::milliseconds upgrade_deadline{5000};  // whole upgrade request
  std::chrono::milliseconds auth_deadline{5000};     // first message, from the upgrade
  std::chrono::milliseconds write_timeout{4000};     // each write to the page
  /// A raw picture waits for the page's acknowledgement of the one before, at most this long.
  std::chrono::milliseconds raw_ack_wait{250};
  std::size_t max_unauthenticated = 32;
  /// When not empty, the only Origins admitted, compared exactly (the web shell's own
  /// page origins); otherwise any of the front-end's local origins.
  std::vector<std::string> page_origins;
  /// Told the host id before each input packet of the page goes to that host (on the
  /// connection's strand; must not block). None: nobody is told.
  std::function<void(const std::string& host_id)> on_page_input;
};

inline constexpr std::size_t kAuthMessageMax = 512;
inline constexpr std::size_t kClientFramePayloadMax = 262'144;
inline constexpr std::size_t kReceiveBacklogMax = 524'288;

/// Binds 127.0.0.1:0 and serves it on `ex` until the executor's context stops. Returns the
/// port, 0 when the socket could not be opened.
std::uint16_t spawn_frame_ws_server_on_handle(boost::asio::any_io_executor ex, FrameWsClientLookup clients,
                                              std::shared_ptr<FrameWsTicketStore> tickets,
                                              FrameWsLimits limits = {});

}  // namespace tavo::remote::frame_ws
