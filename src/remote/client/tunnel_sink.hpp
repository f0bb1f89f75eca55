#pragma once
// Where the tunnel streams of a session (port forwarding) receive their packets; the
// port-forwarding side installs it in the session.

#include <cstdint>
#include <span>

namespace tavo::remote::client {

/// Called on the session's reader task (the packets) or on the thread that ends the
/// session (on_session_end); never waits.
class TunnelPacketSink {
 public:
  virtual ~TunnelPacketSink() = default;
  virtual void on_tunnel_data(std::uint32_t stream_id, std::span<const std::uint8_t> data) = 0;
  virtual void on_tunnel_ack(std::uint32_t stream_id, std::uint32_t credit) = 0;
  virtual void on_tunnel_close(std::uint32_t stream_id, std::uint8_t flags) = 0;
  /// The session ended: close every local forward and abort every stream (the session is
  /// no longer connected, so nothing is sent to the host).
  virtual void on_session_end() = 0;
};

}  // namespace tavo::remote::client
