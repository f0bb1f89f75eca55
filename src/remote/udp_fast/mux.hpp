#pragma once
// The host's one UDP endpoint (beside its TCP listener, on the same port), or a relay's UDP
// leg: a receive loop per socket sorts every datagram to a fast-path session (probes are
// echoed, input is queued for the session, NACKs are served from the retransmission cache),
// to the reliable-stream acceptor, or to a waiting STUN transaction. Anything that fails a
// check is dropped without a word.
//
// Sessions are registered with their 32-byte key and found by the session id in every
// datagram's header; the handle returned is what the session keeps, and dropping it ends
// the registration.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/result.hpp"
#include "remote/udp/datagram.hpp"
#include "remote/udp/datagram_queue.hpp"
#include "remote/udp/udp_io.hpp"
#include "remote/udp_fast/video.hpp"
#include "remote/net/io_error.hpp"
#include "remote/net/relay_meter.hpp"

namespace tavo::remote::udp_stream {
class HostUdpStreamAcceptor;
class AcceptedStreams;
}  // namespace tavo::remote::udp_stream

namespace tavo::remote::udp_fast {

class HostUdpMux;
struct WanState;

/// Where a session's input and acknowledgement datagrams go (their plaintext).
struct InboundSink {
  std::function<bool(std::vector<std::uint8_t>)> push;  // false: refused (full or closed)
  std::function<bool()> alive;                          // false: the session's reader is gone
};

/// One registered session.
struct HostUdpSessionSlot {
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};

  HostUdpSessionSlot(std::shared_ptr<udp::TrpUdpCipher> c, InboundSink sink, SteadyTime now)
      : created_at(now), cipher(std::move(c)), inbound(std::move(sink)), rtx_cache(now) {}

  /// The slots' clock: nanoseconds of the monotonic clock, saturating below kNever.
  static std::uint64_t clock_ns(SteadyTime now);

  const SteadyTime created_at;
  const std::shared_ptr<udp::TrpUdpCipher> cipher;
  const InboundSink inbound;
  mutable std::shared_mutex peer_lock;
  std::optional<udp::UdpEndpoint> peer;
  std::atomic<std::uint64_t> peer_version{0};  // raised (under the write lock) when `peer` changes
  std::atomic<std::uint64_t> last_rx_ns{kNever};
  std::mutex rtx_lock;
  UdpRtxSentCache rtx_cache;
  std::atomic<bool> confirmed{false};
  /// Bytes of repairs sent (sealed datagrams), for the session's count of its link.
  std::atomic<std::uint64_t> repaired_bytes{0};
};

/// What a session keeps of its registration. Dropping it removes the session.
class HostUdpSessionHandle {
 public:
  HostUdpSessionHandle(std::shared_ptr<HostUdpMux> mux, std::shared_ptr<HostUdpSessionSlot> slot)
      : mux_(std::move(mux)), slot_(std::move(slot)) {}
  ~HostUdpSessionHandle();
  HostUdpSessionHandle(const HostUdpSessionHandle&) = delete;
  HostUdpSessionHandle& operator=(const HostUdpSessionHandle&) = delete;

  /// The controller's address is known (a UDP-stream connection): datagrams may go at once.
  void preconfirm_peer(const udp::UdpEndpoint& addr);
  /// The retransmission budget follows the video bitrate (35 % of it).
  void update_rtx_bitrate_bps(std::uint32_t bps);
  /// ...and a quarter of the link's rate, once the session knows it.
  void update_link_rate(Bitrate link);
  /// Bytes of repairs sent so far.
  std::uint64_t repaired_bytes() const { return slot_->repaired_bytes.load(std::memory_order_relaxed); }
  /// Confirmed, heard within 5 s and a peer known: media may go over UDP now.
  bool is_active() const;
  /// The controller's address while it was heard within 5 s.
  std::optional<udp::UdpEndpoint> peer_addr() const;

  /// Sends one frame as fragments (and parity per `fec_group`); true only when every
  /// datagram was handed to the socket. False at once when the path is not active, the
  /// frame cannot be fragmented or a send fails: the caller then uses the WebSocket.
  boost::asio::awaitable<bool> try_send_video_frame_with_fec(std::uint32_t frame_seq,
                                                             std::span<const std::uint8_t> frame,
                                                             std::uint8_t fec_group);
  /// The same for a frame that is shared already: kept for retransmission without a copy.
  boost::asio::awaitable<bool> try_send_video_frame_with_fec(std::uint32_t frame_seq,
                                                             std::shared_ptr<const std::vector<std::uint8_t>> frame,
                                                             std::uint8_t fec_group);
  /// One audio packet as a kind 12 datagram; false when not active or the send fails.
  boost::asio::awaitable<bool> try_send_audio_frame(std::span<const std::uint8_t> packet);

  const std::shared_ptr<HostUdpSessionSlot>& slot() const { return slot_; }
  const std::shared_ptr<HostUdpMux>& mux() const { return mux_; }

 private:
  std::optional<udp::UdpEndpoint> fresh_peer(SteadyTime now) const;
  std::shared_ptr<HostUdpMux> mux_;
  std::shared_ptr<HostUdpSessionSlot> slot_;
};

/// What a relay-mode multiplexer carries, on the relay leg.
struct RelayLegInfo {
  std::string relay_session_id;
  udp::UdpEndpoint relay_addr;
  std::array<std::uint8_t, 16> bind_mac{};
  std::shared_ptr<net::RelayByteMeter> byte_meter;
};

class HostUdpMux : public std::enable_shared_from_this<HostUdpMux> {
 public:
  static constexpr std::size_t kPruneSessionsAt = 128;

  struct Bound {
    std::shared_ptr<HostUdpMux> mux;
    std::shared_ptr<udp_stream::AcceptedStreams> streams;  // reliable streams controllers open
  };
  /// Binds (ip, port), or (ip, 0) when that is taken; with 0.0.0.0 also [::] on the same
  /// port when it can. Starts the receive loops on `ex`. Errors: those of binding the
  /// primary socket. The host advertises it through its HostMuxSlot (host_mux_slot.hpp).
  static net::IoResult<Bound> bind_matching_with_streams(boost::asio::any_io_executor ex,
                                                        const boost::asio::ip::address& ip,
                                                        std::uint16_t port);
  /// The same without the reliable streams: those are refused.
  static net::IoResult<std::shared_ptr<HostUdpMux>> bind_matching(boost::asio::any_io_executor ex,
                                                                 const boost::asio::ip::address& ip,
                                                                 std::uint16_t port);
  /// A relay-mode multiplexer over `socket` (already bound and tuned): no stream acceptor.
  static std::shared_ptr<HostUdpMux> start_relay_leg(udp::SharedUdpSocket socket, RelayLegInfo relay);

  ~HostUdpMux();

  struct Registered {
    std::shared_ptr<HostUdpSessionHandle> handle;
    std::shared_ptr<udp::DatagramQueue> inbound;  // plaintext of every kind 3 datagram
  };
  /// Error: "failed to init ChaCha20-Poly1305 UDP key".
  Result<Registered> register_session(std::span<const std::uint8_t, udp::kKeySize> key);
  /// The same, with the session's input going to `sink`.
  Result<std::shared_ptr<HostUdpSessionHandle>> register_session_into(std::span<const std::uint8_t, udp::kKeySize> key,
                                                                      InboundSink sink);

  /// One sealed datagram to `to` ([::] socket for IPv6 when there is one); waits briefly
  /// when the socket buffer is full. Returns the bytes sent or the error.
  boost::asio::awaitable<net::IoResult<std::size_t>> send_datagram(std::span<const std::uint8_t> datagram,
                                                                  udp::UdpEndpoint to);
  /// Sealed datagrams to `to` in order, many per system call; waits like send_datagram.
  /// Returns the bytes sent or the error (some may have gone out before it).
  boost::asio::awaitable<net::IoResult<std::size_t>> send_datagrams(
      std::span<const std::vector<std::uint8_t>> datagrams, udp::UdpEndpoint to);

  std::uint16_t local_port() const { return local_port_; }
  const std::optional<RelayLegInfo>& relay() const { return relay_; }
  const udp::SharedUdpSocket& socket() const { return socket_; }
  const udp::SharedUdpSocket& socket_v6() const { return socket_v6_; }
  std::size_t session_count();
  /// How many reliable streams the acceptor holds (0 without one).
  std::size_t stream_count();

  /// Stops the receive loops and retires the sockets (server shutdown): their ports are
  /// free once the loops' strands have run it, sends on them fail from then on, and each
  /// descriptor is closed with the socket's last holder.
  void close();
  bool is_closed() const { return closed_.load(); }

  WanState& wan() { return *wan_; }

 private:
  friend class HostUdpSessionHandle;
  HostUdpMux(udp::SharedUdpSocket socket, udp::SharedUdpSocket socket_v6, std::uint16_t local_port,
             std::shared_ptr<udp_stream::HostUdpStreamAcceptor> acceptor,
             std::optional<RelayLegInfo> relay);
  static net::IoResult<Bound> bind(boost::asio::any_io_executor ex, const boost::asio::ip::address& ip,
                                  std::uint16_t port, bool with_streams);
  void start_rx_loop(const udp::SharedUdpSocket& socket);
  static boost::asio::awaitable<void> rx_loop(std::shared_ptr<HostUdpMux> self, udp::SharedUdpSocket socket);
  // What one batch of the receive loop shares: its time and the session it found last
  // (consecutive datagrams mostly belong to one session).
  struct BatchContext {
    SteadyTime now;
    std::uint64_t session_id = 0;
    std::shared_ptr<HostUdpSessionSlot> slot;
    std::optional<udp::UdpEndpoint> peer_seen;  // a source found equal to the slot's peer...
    std::uint64_t peer_seen_version = 0;   // ...while the peer had this version
  };
  void handle(std::span<std::uint8_t> d, const udp::UdpEndpoint& src, const udp::SharedUdpSocket& socket,
              BatchContext& batch);
  void on_session_datagram(HostUdpSessionSlot& slot, std::span<std::uint8_t> d, const udp::UdpEndpoint& src,
                           const udp::SharedUdpSocket& socket, BatchContext& batch);
  void remove_session(const HostUdpSessionSlot& slot);
  void add_rx_bytes(std::size_t n);
  void add_tx_bytes(std::size_t n);

  udp::SharedUdpSocket socket_;
  udp::SharedUdpSocket socket_v6_;
  boost::asio::any_io_executor rx_strand_, rx_strand_v6_;  // where each socket's loop runs
  std::uint16_t local_port_;
  std::shared_ptr<udp_stream::HostUdpStreamAcceptor> acceptor_;
  std::optional<RelayLegInfo> relay_;
  std::mutex sessions_lock_;
  std::map<std::uint64_t, std::shared_ptr<HostUdpSessionSlot>> sessions_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<WanState> wan_;
};

}  // namespace tavo::remote::udp_fast
