// The connecting side of the reliable stream: its socket, the SYN handshake with the
// cookie challenge, and the receive task that sorts what arrives on the socket between the
// stream's driver and the session's fast path.

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/crypto.hpp"
#include "proto/wire/le.hpp"
#include "remote/net/local_ifaces.hpp"
#include "remote/udp/datagram.hpp"
#include "remote/udp_stream/stream_state.hpp"
#include "remote/net/address_class.hpp"
#include "remote/net/asio_util.hpp"

namespace tavo::remote::udp_stream {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using udp::RecvBatch;

// Over UDP these errors normally mean that an ICMP "port unreachable" came back for an earlier
// packet. The peer may simply not be listening yet, so the handshake reads on after one instead of
// giving up.
bool is_reset_error(const boost::system::error_code& ec) {
  return ec == boost::system::errc::connection_refused || ec == boost::system::errc::connection_reset;
}

// The port is left out on purpose: a NAT can answer from another port than the one addressed.
bool same_ip(const UdpEndpoint& a, const UdpEndpoint& b) { return a.address() == b.address(); }

// A new socket for `peer`: interface rules for IPv4, buffers tuned, connected.
IoResult<SharedUdpSocket> open_client_socket(asio::any_io_executor ex, const UdpEndpoint& peer) {
  auto sock = std::make_shared<UdpSocket>(ex);
  boost::system::error_code ec;
  sock->open(peer.protocol(), ec);
  if (ec) return net::io_fail(ec);
  sock->set_option(asio::socket_base::reuse_address(true), ec);
  const int one = 1;
  (void)::setsockopt(sock->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
  bool bound = false;
  if (peer.address().is_v4()) {
    const int tos = udp::kFastPathTos;
    (void)::setsockopt(sock->native_handle(), IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
    const auto v4 = peer.address().to_v4();
    // For a peer with a public address the second lookup is tried only when the first finds
    // nothing. With no choice at all, the wildcard bind below decides.
    auto choice = net::find_local_physical_lan_bind_v4(v4);
    if (!choice && net::is_public_unicast_ipv4(v4)) {
      choice = net::find_primary_physical_egress_v4_if_tun_active();
    }
    if (choice) {
      // The socket is tied to the interface before the bind. If the bind fails, the tie is undone
      // with nullopt, or the wildcard bind below would still be held to that interface.
      net::bind_ipv4_socket_to_interface(sock->native_handle(), choice->if_index);
      sock->bind(UdpEndpoint(choice->addr, 0), ec);
      if (ec) {
        net::bind_ipv4_socket_to_interface(sock->native_handle(), std::nullopt);
      } else {
        bound = true;
      }
    }
  }
  if (!bound) {
    const auto any = peer.address().is_v4() ? UdpEndpoint(asio::ip::address_v4::any(), 0)
                                            : UdpEndpoint(asio::ip::address_v6::any(), 0);
    // Port 0 lets the system pick a free port. Unlike the interface bind above, a failure here has
    // no further fallback and ends the connect.
    sock->bind(any, ec);
    if (ec) return net::io_fail(ec);
  }
  udp::tune_udp_socket_buffers(*sock);
  // Connecting a UDP socket sends nothing. It sets the default destination and makes the kernel
  // drop datagrams from other endpoints.
  sock->connect(peer, ec);
  if (ec) return net::io_fail(ec);
  return sock;
}

void send_syn(UdpSocket& sock, const UdpEndpoint& peer, std::uint64_t id,
              const std::optional<SynCookie>& cookie) {
  const auto syn = encode_syn_packet(id, cookie);
  // Some systems refuse an explicit destination on a connected socket, so a failed send is tried
  // again without one. The second result is dropped because the handshake repeats its SYN anyway.
  if (udp::try_send_to(sock, syn, &peer)) (void)udp::try_send_to(sock, syn, nullptr);
}

// Reads the socket until the driver has ended: stream packets to the driver, anything else
// from the peer to the fast path.
asio::awaitable<void> receive_task(std::shared_ptr<StreamState> st, SharedUdpSocket sock,
                                   std::uint64_t id, std::shared_ptr<FastRxQueue> fast) {
  RecvBatch batch;
  // Nothing interrupts the wait when the driver ends, so its 500 ms limit bounds how long an idle
  // socket keeps this task, and with it the socket and the state, alive.
  while (!st->ended.load()) {
    boost::system::error_code ec;
    if (co_await udp::wait_readable(*sock, milliseconds(500), ec)) {
      const std::size_t n = batch.receive_now(*sock, ec);
      for (std::size_t i = 0; i < n; ++i) {
        const auto d = batch.datagram(i);
        if (!same_ip(batch.source(i), st->peer) || d.size() < 16 || !udp::has_magic(d)) continue;
        if (d[2] < udp::kind::stream_first || d[2] > udp::kind::stream_last) {
          (void)fast->push(std::vector<std::uint8_t>(d.begin(), d.end()));
        } else if (auto ev = parse_inbound_seg_event(d, kDirAccepting, id)) {
          (void)st->inbox.push(InboundPacket{batch.source(i), std::move(*ev)});
        }
      }
    }
  }
  fast->close();
}

// What the SYN loop has learned so far: done ends it, and the cookie, once set, goes into every
// later SYN.
struct Handshake {
  bool done = false;
  std::optional<SynCookie> cookie;
  std::vector<std::vector<std::uint8_t>> early;  // DATA that beat the lost SYN-ACK
};

// Handles one datagram of the handshake; true when a SYN with the new cookie is due now.
bool on_handshake_datagram(Handshake& h, std::span<const std::uint8_t> d, std::uint64_t id) {
  // 16 bytes cover the type, direction and connection id read below.
  if (d.size() < 16 || !udp::has_magic(d)) return false;
  if (d[2] == pkt::syn_ack) {
    if (d.size() < kSynSize || d[3] != kDirAccepting) return false;
    // The id is random for each attempt, so a late SYN-ACK meant for an earlier attempt is ignored
    // here.
    if (proto::wire::le::u64(&d[4]) != id) return false;
    if (d[12] == kSynAckChallenge) {
      SynCookie c{};
      std::copy_n(d.begin() + 16, kCookieSize, c.begin());
      // A repeated challenge overwrites the cookie, so the next SYN carries the latest one.
      h.cookie = c;
      return true;
    }
    if (d[12] == kSynAckAccepted) h.done = true;
    return false;
  }
  if (d[2] == pkt::data) {
    // The span points into the receive batch, which the next read reuses, so the bytes are copied.
    // They are replayed into the inbox once the stream state exists.
    h.early.emplace_back(d.begin(), d.end());
    h.done = true;
  }
  return false;
}

}  // namespace

asio::awaitable<IoResult<std::unique_ptr<UdpReliableStream>>> connect_udp_reliable_stream(
    UdpEndpoint peer, std::chrono::milliseconds handshake_timeout, StreamTimings timings,
    std::shared_ptr<PunchedSockets> punched) {
  // take removes the socket from the stash, so two connects cannot share it. Its NAT mapping was
  // opened by punching, which a new socket would lack.
  SharedUdpSocket sock = punched ? punched->take(peer) : nullptr;
  if (sock) {
    boost::system::error_code ec;
    sock->connect(peer, ec);  // a failure leaves the socket unconnected; sends name the peer
  } else {
    auto opened = open_client_socket(co_await asio::this_coro::executor, peer);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    sock = std::move(*opened);
  }

  std::uint64_t id = 0;
  // The id marks every packet of this stream; parse_inbound_seg_event drops packets that carry
  // another one.
  if (!random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&id), sizeof(id)))) {
    co_return net::io_fail(net::IoErrorKind::other, "secure random source failed");
  }
  if (id == 0) id = 1;
  const auto deadline = Clock::now() + handshake_timeout;

  Handshake h;
  RecvBatch batch;
  // Each pass sends one SYN and then listens until the next is due. Without an answer, SYNs go out
  // at about 0, 45, 90 ms and so on, until the deadline.
  while (!h.done && Clock::now() < deadline) {
    send_syn(*sock, peer, id, h.cookie);
    auto next_syn = std::min(deadline, Clock::now() + milliseconds(h.cookie ? 55 : 45));
    bool resend = false;
    while (!h.done && !resend) {
      boost::system::error_code ec;
      const auto left = next_syn - Clock::now();
      if (!co_await udp::wait_readable(*sock, left, ec)) {
        // Three outcomes: a reset error keeps listening within the same interval, another error
        // leads to a new SYN, and no error means the interval ran out.
        if (ec && !is_reset_error(ec)) resend = true;
        if (!ec) break;  // the next SYN is due
        continue;
      }
      const std::size_t n = batch.receive_now(*sock, ec);
      if (ec && !is_reset_error(ec)) break;
      // Once done is set, the rest of the batch is not looked at. DATA in it was never
      // acknowledged, so the peer sends it again.
      for (std::size_t i = 0; i < n && !h.done; ++i) {
        if (!same_ip(batch.source(i), peer)) continue;
        if (on_handshake_datagram(h, batch.datagram(i), id)) {
          // A challenge is answered at once instead of at the next interval, which saves up to 45
          // ms. The 55 ms wait then starts afresh from this SYN.
          send_syn(*sock, peer, id, h.cookie);
          next_syn = std::min(deadline, Clock::now() + milliseconds(55));
        }
      }
    }
  }
  // A host that refuses stays silent, so a refusal and an unreachable peer both end here.
  if (!h.done) {
    co_return net::io_fail(net::IoErrorKind::timed_out,
                          fmt::format("UDP P2P stream handshake timed out ({})",
                                      udp::socket_addr_text(peer)));
  }

  auto st = std::make_shared<StreamState>(sock->get_executor(), peer);
  auto fast = std::make_shared<FastRxQueue>(sock->get_executor());
  st->transport = std::make_shared<SharedClientUdpTransport>(peer, sock, fast);
  // Early DATA is queued before the receive task and the driver start, so it comes ahead of newer
  // packets and the driver finds it on its first pass. Parsing also drops what belongs to another
  // connection.
  for (const auto& d : h.early) {
    if (auto ev = parse_inbound_seg_event(d, kDirAccepting, id)) {
      (void)st->inbox.push(InboundPacket{peer, std::move(*ev)});
    }
  }
  asio::co_spawn(asio::make_strand(sock->get_executor()), receive_task(st, sock, id, fast),
                 asio::detached);
  spawn_stream_driver(st, DriverConfig{id, kDirConnecting, true, sock, timings, nullptr});
  co_return std::make_unique<UdpReliableStream>(std::move(st));
}

// ---- Punched sockets ----------------------------------------------------------------

namespace {
// The limit is exclusive: an entry aged 11.9 s is still handed out, one aged exactly 12 s is
// dropped.
constexpr auto kPunchedValidFor = std::chrono::seconds(12);
constexpr std::size_t kPunchedMax = 32;
}  // namespace

void PunchedSockets::stash(const UdpEndpoint& peer, SharedUdpSocket socket) {
  stash(peer, std::move(socket), Clock::now());
}

void PunchedSockets::stash(const UdpEndpoint& peer, SharedUdpSocket socket, Clock::time_point now) {
  std::lock_guard g(lock_);
  // Removing the peer's former entry keeps at most one socket per peer, and sweeping expired ones
  // first means a live entry is pushed out only when 32 live ones are held.
  std::erase_if(entries_, [&](const Entry& p) {
    return udp::same_socket_addr(p.peer, peer) || now - p.at >= kPunchedValidFor;
  });
  // Entries are added at the back, so the front is the oldest.
  if (entries_.size() >= kPunchedMax) entries_.pop_front();
  entries_.push_back(Entry{peer, std::move(socket), now});
}

SharedUdpSocket PunchedSockets::take(const UdpEndpoint& peer) { return take(peer, Clock::now()); }

SharedUdpSocket PunchedSockets::take(const UdpEndpoint& peer, Clock::time_point now) {
  std::lock_guard g(lock_);
  // Sweeping before the search ensures that a hit is never an expired socket.
  std::erase_if(entries_, [&](const Entry& p) { return now - p.at >= kPunchedValidFor; });
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (udp::same_socket_addr(it->peer, peer)) {
      SharedUdpSocket out = std::move(it->socket);
      // A reverse iterator's base() points one past its element, so the next one's base() is the
      // element itself. With three entries and a hit on the last, it.base() is end() and
      // next(it).base() is index 2. The erase invalidates the iterators, hence the immediate
      // return.
      entries_.erase(std::next(it).base());
      return out;
    }
  }
  return nullptr;
}

}  // namespace tavo::remote::udp_stream
