#pragma once
// The reliable, ordered byte stream over UDP: the transport under a WebSocket when a
// controller reaches a host over UDP (a punched hole, a UDP-only path). A connecting side
// dials with connect_udp_reliable_stream; an accepting side takes streams from its
// HostUdpStreamAcceptor (acceptor.hpp). Every stream has one driver task that cuts written
// bytes into DATA packets (at most 64 in flight), acknowledges what arrives, resends what
// is lost and closes the stream.
//
// Failures surface as I/O errors: connection_reset with "UDP reliable stream timed out"
// (35 s without a packet) or "UDP reliable stream retransmit limit exceeded" (a packet
// unacknowledged 10 s after it was first sent); broken_pipe with "UDP stream closed" for
// writes after shutdown; timed_out with "UDP P2P stream handshake timed out (ip:port)".

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "remote/udp/datagram_queue.hpp"
#include "remote/udp/udp_io.hpp"
#include "remote/net/stream.hpp"

namespace tavo::remote::udp_stream {

namespace asio = boost::asio;
using udp::SharedUdpSocket;
using udp::UdpEndpoint;
using udp::UdpSocket;
using net::IoResult;

inline constexpr std::size_t kRxLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kTxLimit = 512 * 1024;
inline constexpr std::size_t kMaxInFlight = 64;

/// The driver's time limits. The defaults are the protocol's; tests shorten them.
struct StreamTimings {
  std::chrono::milliseconds tick{20};
  std::chrono::seconds idle_fail{35};          // no packet at all for this long
  std::chrono::seconds retransmit_fail{10};    // one packet unacknowledged for this long
  std::chrono::seconds keepalive{8};           // an ACK after this long without sending
  std::chrono::seconds drop_linger{5};         // a dropped stream waits this long for its acks
};

struct StreamState;  // shared by the stream object, its driver and its receive task

/// Datagrams of the fast path that arrived on a connecting stream's socket, for the
/// session's fast path.
using FastRxQueue = udp::DatagramQueue;

/// The connecting side's UDP socket as the stream shares it with the session's fast path.
class SharedClientUdpTransport {
 public:
  SharedClientUdpTransport(UdpEndpoint peer, SharedUdpSocket socket, std::shared_ptr<FastRxQueue> rx)
      : peer_(peer), socket_(std::move(socket)), fast_rx_(std::move(rx)) {}

  const UdpEndpoint& peer() const { return peer_; }
  const SharedUdpSocket& socket() const { return socket_; }
  /// The fast-path queue, the first time only.
  std::shared_ptr<FastRxQueue> take_fast_rx();

 private:
  UdpEndpoint peer_;
  SharedUdpSocket socket_;
  std::mutex lock_;
  std::shared_ptr<FastRxQueue> fast_rx_;
};

/// One stream. Use from one connection: one read and one write may be outstanding at once.
/// Dropping it shuts its write side: the driver sends what is queued, waits (at most
/// StreamTimings::drop_linger) until it is acknowledged, then sends FIN and ends.
class UdpReliableStream final : public net::ByteTransport {
 public:
  explicit UdpReliableStream(std::shared_ptr<StreamState> state);
  ~UdpReliableStream() override;

  const UdpEndpoint& peer() const;

  net::WsStreamKind kind() const override { return net::WsStreamKind::udp; }
  asio::any_io_executor executor() override;
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> first,
                                            std::span<const std::uint8_t> second) override;
  asio::awaitable<IoResult<void>> flush() override;
  asio::awaitable<IoResult<void>> shutdown() override;
  /// Ends the stream at once: FIN now, nothing more sent or resent.
  void abort() noexcept override;
  /// Acknowledged bytes, and those queued or sent but not acknowledged.
  std::optional<net::DrainReading> drain() const override;
  /// The UDP socket this stream shares with the fast path.
  std::shared_ptr<SharedClientUdpTransport> shared_client_udp() const;

  /// Appends what fits now (at most 512 KiB queued); 0 when the queue is full.
  IoResult<std::size_t> try_write(std::span<const std::uint8_t> bytes);

 private:
  std::shared_ptr<StreamState> st_;
};

/// Hole punching leaves its socket here for the next connect to the same peer (12 s).
/// At most 32 peers are kept (the oldest goes); a newer stash for a peer replaces its entry.
/// The controller context holds the program's: its hole punches stash there and its
/// connects take from there; tests build their own. Any thread; one lock.
class PunchedSockets {
 public:
  void stash(const UdpEndpoint& peer, SharedUdpSocket socket);
  /// The socket stashed for `peer`, taken out; null when there is none (or it is too old).
  SharedUdpSocket take(const UdpEndpoint& peer);
  /// The same on a given clock (tests).
  void stash(const UdpEndpoint& peer, SharedUdpSocket socket, std::chrono::steady_clock::time_point now);
  SharedUdpSocket take(const UdpEndpoint& peer, std::chrono::steady_clock::time_point now);

 private:
  struct Entry {
    UdpEndpoint peer;
    SharedUdpSocket socket;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex lock_;
  std::deque<Entry> entries_;
};

/// The connecting side. Reuses a socket punched towards `peer` (taken from `punched`) or
/// makes one (bound by the interface rules, buffers tuned), then sends SYNs every 45 ms
/// (55 ms after a cookie challenge) until accepted or `handshake_timeout` passes.
asio::awaitable<IoResult<std::unique_ptr<UdpReliableStream>>> connect_udp_reliable_stream(
    UdpEndpoint peer, std::chrono::milliseconds handshake_timeout, StreamTimings timings = {},
    std::shared_ptr<PunchedSockets> punched = nullptr);

/// The UDP socket a reliable-UDP stream under `stream` shares with the fast path, looking
/// through wrappers (meters); null for a stream of another kind.
std::shared_ptr<SharedClientUdpTransport> shared_client_udp_of(const net::WsStream& stream);

}  // namespace tavo::remote::udp_stream
