#pragma once
// What the host session needs of the UDP fast path: the host's multiplexer (or a relay's
// UDP leg), which registers a session under its key, and the handle of one registered
// session, through which the writer sends video and audio. The UDP code implements both.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "remote/server/wake.hpp"
#include "remote/ws/stream.hpp"

namespace tavo::remote::server {

using UdpKey = std::array<std::uint8_t, 32>;
using FastPathInputQueue = WakeQueue<std::vector<std::uint8_t>>;

class HostUdpSessionHandle {
 public:
  virtual ~HostUdpSessionHandle() = default;
  /// The controller's datagrams are arriving: the path may carry media.
  virtual bool is_active() = 0;
  virtual void update_rtx_bitrate_bps(std::uint32_t bps) = 0;
  /// Sends a whole video packet as fragments with parity (fec_group 0: none).
  virtual bool try_send_video_frame_with_fec(std::uint32_t frame_seq,
                                             std::span<const std::uint8_t> packet,
                                             std::uint8_t fec_group) = 0;
  /// Sends one audio packet (1 to 1,120 bytes) when the peer is confirmed, heard within
  /// 5 s and its address known; false otherwise (the caller sends it another way).
  virtual bool try_send_audio_frame(std::span<const std::uint8_t> packet) = 0;
  /// Datagrams may go to `peer` at once (it is known from the stream it came over).
  virtual void preconfirm_peer(const boost::asio::ip::udp::endpoint& peer) = 0;
};

class HostUdpMux {
 public:
  virtual ~HostUdpMux() = default;
  /// The port offered to controllers.
  virtual std::uint16_t offered_port() = 0;
  /// True for a relay's UDP leg (offered only with enable_relay_udp), false for the
  /// host's own socket (offered per enable_trp_udp_lan / enable_trp_udp_wan).
  virtual bool is_relay_leg() = 0;
  /// A new session key (the relay leg derives it from its relay session).
  virtual std::optional<UdpKey> make_session_key() = 0;
  /// Registers a session; its input and acknowledgement packets go to `inbound`. None when
  /// the key cannot be registered.
  virtual std::shared_ptr<HostUdpSessionHandle> register_session(
      const UdpKey& key, std::shared_ptr<FastPathInputQueue> inbound) = 0;

  /// Where reliable-UDP-stream connections go once accepted (the listener installs it);
  /// with no acceptor installed the multiplexer refuses them.
  using StreamAcceptor = std::function<void(ws::WsStream, boost::asio::ip::udp::endpoint)>;
  virtual void set_stream_acceptor(StreamAcceptor acceptor) = 0;
};

}  // namespace tavo::remote::server
