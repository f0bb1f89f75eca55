#pragma once
// The controller's half of the fast path: when the host's welcome offers a UDP port and
// key, a connected socket towards the host (or the relay's UDP leg), a probe task that
// keeps the path open and measures the round trip, and a receive task that opens what
// arrives (echoes, video with its repair, audio) and hands it to the session's media.
// Sessions that run over the reliable UDP stream share that stream's socket instead.
//
// Everything that may block (name resolution, the UDP preflight) runs on the blocking
// pool; the tasks never wait unbounded and end with the session.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/waker.hpp"
#include "proto/messages/event.hpp"
#include "remote/client/fast_path_status.hpp"
#include "remote/udp/datagram.hpp"
#include "remote/udp/datagram_queue.hpp"
#include "remote/udp_fast/relay_leg.hpp"
#include "remote/udp/udp_io.hpp"
#include "remote/net/relay_meter.hpp"

namespace tavo::remote::client {
class TrpRemoteClient;
}
namespace tavo::remote::udp_stream {
class SharedClientUdpTransport;
}
namespace tavo::remote::preflight {
class UdpPathCaches;
}

namespace tavo::remote::client {

/// The shared record of one session's fast path: created once, only its socket replaced.
class UdpFastEndpoint {
 public:
  UdpFastEndpoint(udp::UdpEndpoint peer, std::shared_ptr<udp::TrpUdpCipher> cipher, udp::SharedUdpSocket socket,
                  std::shared_ptr<net::RelayByteMeter> meter)
      : peer_(peer), cipher_(std::move(cipher)), socket_(std::move(socket)), meter_(std::move(meter)) {}

  const udp::UdpEndpoint& peer() const { return peer_; }
  udp::TrpUdpCipher& cipher() const { return *cipher_; }
  /// The current socket (a shared handle the caller keeps using).
  udp::SharedUdpSocket socket() const;
  /// Swaps the socket in and bumps the rebind notice.
  void replace_socket(udp::SharedUdpSocket socket);
  /// Bumped when the socket was replaced, or to ask for probes now.
  WatchCounter& rebind_notice() { return rebind_notice_; }
  void add_rx(std::size_t n) const;
  void add_tx(std::size_t n) const;

 private:
  udp::UdpEndpoint peer_;
  std::shared_ptr<udp::TrpUdpCipher> cipher_;
  mutable std::shared_mutex socket_lock_;
  udp::SharedUdpSocket socket_;
  std::shared_ptr<net::RelayByteMeter> meter_;
  WatchCounter rebind_notice_;
};

struct BoundClientSocket {
  udp::SharedUdpSocket socket;
  bool bound_physical = false;
};

/// A socket connected to `peer`, bound by the controller's interface rules: with
/// `prefer_physical`, the physical LAN interface that serves a private peer or (while a
/// tunnel is up) the physical egress interface for a global one; then a tunnel interface
/// whose network holds the peer; then any address. Nothing when no candidate works.
std::optional<BoundClientSocket> bind_connected_client_udp_socket_with_mode(boost::asio::any_io_executor ex,
                                                                          const udp::UdpEndpoint& peer,
                                                                          bool prefer_physical);

/// One session's fast path and its two tasks. It reports to its session through the
/// FastPathStatus they share, and holds the session weakly.
class ClientFastPath : public std::enable_shared_from_this<ClientFastPath> {
 public:
  /// What a welcome offers: the host's UDP port and the session's datagram cipher.
  struct Offer {
    std::uint16_t port = 0;
    std::shared_ptr<udp::TrpUdpCipher> cipher;
  };
  /// Nothing when the welcome offers no fast path (no port, no key, or a key that does
  /// not read).
  static std::optional<Offer> offer_of(const proto::messages::evt::Welcome& welcome);

  /// Sets the fast path up on the caller's strand (name resolution and the preflight on
  /// the blocking pool). `transport` is the socket of a session over the reliable UDP
  /// stream (or null). A path through a relay counts its bytes on the session's meter in
  /// `net_caches`; the preflight asked is that of `udp_paths`. Null when no socket works,
  /// the session has ended meanwhile or either caches are missing.
  static boost::asio::awaitable<std::shared_ptr<ClientFastPath>> set_up(
      std::weak_ptr<client::TrpRemoteClient> session, std::shared_ptr<FastPathStatus> status, Offer offer,
      std::string address, bool via_relay, std::shared_ptr<udp_stream::SharedClientUdpTransport> transport,
      std::shared_ptr<net::NetCaches> net_caches, std::shared_ptr<preflight::UdpPathCaches> udp_paths);
  /// Starts the probe and the receive task, each on a strand of its own over `ex`.
  void start_tasks(boost::asio::any_io_executor ex);

  /// Input, acknowledgement or control bytes as one kind 3 datagram, now, without
  /// waiting: false when the path is not active or the socket cannot take it.
  bool try_send_ctrl_now(std::span<const std::uint8_t> bytes);

  /// Replaces the socket (after a fresh look at the UDP paths, whose preflight must allow
  /// the peer); true when it did, or
  /// when the socket is the stream's and only a probe burst is asked for.
  boost::asio::awaitable<bool> rebind_with_mode(bool prefer_physical);
  boost::asio::awaitable<bool> rebind();

  const std::shared_ptr<UdpFastEndpoint>& endpoint() const { return endpoint_; }

  struct Setup;
  explicit ClientFastPath(Setup setup);

 private:
  boost::asio::awaitable<void> probe_task();
  boost::asio::awaitable<void> receive_task();
  std::shared_ptr<client::TrpRemoteClient> session() const { return session_.lock(); }
  bool connected() const;
  std::uint64_t elapsed_ms() const;

  std::weak_ptr<client::TrpRemoteClient> session_;
  std::shared_ptr<FastPathStatus> status_;
  std::shared_ptr<UdpFastEndpoint> endpoint_;
  std::string address_;
  bool via_relay_ = false;
  bool preflight_ok_ = false;
  bool bound_physical_ = false;
  bool striped_tcp_ = false;
  std::optional<udp_fast::RelayBindMac> relay_bind_mac_;
  std::shared_ptr<udp::DatagramQueue> fast_rx_;  // the stream's queue, when sharing its socket
  std::shared_ptr<preflight::UdpPathCaches> udp_paths_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace tavo::remote::client
