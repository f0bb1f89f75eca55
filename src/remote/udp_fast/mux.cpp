#include "remote/udp_fast/mux.hpp"

#include <algorithm>
#include <cerrno>
#include <shared_mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking.hpp"
#include "proto/wire/le.hpp"
#include "remote/udp_fast/relay_leg.hpp"
#include "remote/udp_fast/wan_discovery.hpp"
#include "remote/udp_stream/acceptor.hpp"
#include "remote/net/asio_util.hpp"

namespace tavo::remote::udp_fast {
namespace asio = boost::asio;
namespace le = proto::wire::le;
using std::chrono::milliseconds;

namespace {

constexpr auto kFresh = std::chrono::seconds(5);
constexpr auto kHeardRecently = milliseconds(2500);
constexpr int kBatchesPerWake = 16;

bool is_reset(const boost::system::error_code& ec) {
  return ec == boost::system::errc::connection_refused || ec == boost::system::errc::connection_reset;
}

std::uint64_t ns_since(SteadyTime from, SteadyTime now) {
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(now - from).count();
  if (d <= 0) return 0;
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(d), HostUdpSessionSlot::kNever - 1);
}

// Whether `last` (a slot clock reading) lies less than `within` before `now_ns`.
bool within(std::uint64_t last, std::uint64_t now_ns, std::chrono::nanoseconds w) {
  if (last == HostUdpSessionSlot::kNever) return false;
  return now_ns < last || now_ns - last < static_cast<std::uint64_t>(w.count());
}

// The relay keeps a session's binding only while it hears binds: the first four go out
// quickly, then every 8 s while the controller is heard, every 650 ms while it is not.
asio::awaitable<void> relay_bind_refresher(std::weak_ptr<HostUdpSessionSlot> weak, udp::SharedUdpSocket socket,
                                           udp::UdpEndpoint relay, RelayBindMac mac, std::uint64_t session_id) {
  std::uint64_t seq = 1;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const milliseconds opening[] = {milliseconds(0), milliseconds(60), milliseconds(180), milliseconds(400)};
  for (std::size_t i = 0;; ++i) {
    milliseconds wait{0};
    if (i < std::size(opening)) {
      wait = opening[i];
    } else {
      auto slot = weak.lock();
      if (!slot) co_return;
      const auto now = SteadyClock::now();
      bool heard = false;
      {
        std::shared_lock g(slot->peer_lock);
        heard = slot->peer.has_value() &&
                within(slot->last_rx_ns.load(), slot->clock_ns(now), kFresh);
      }
      wait = heard ? milliseconds(8000) : milliseconds(650);
    }
    timer.expires_after(wait);
    (void)co_await timer.async_wait(use_nothrow);
    if (weak.expired()) co_return;
    const auto d = build_relay_bind_datagram(kRelayRoleHost, session_id, seq++, mac);
    (void)udp::try_send_to(*socket, d, &relay);
  }
}

}  // namespace

std::uint64_t HostUdpSessionSlot::clock_ns(SteadyTime now) { return ns_since(SteadyTime{}, now); }

// ---- Binding ------------------------------------------------------------------------

HostUdpMux::HostUdpMux(udp::SharedUdpSocket socket, udp::SharedUdpSocket socket_v6, std::uint16_t local_port,
                       std::shared_ptr<udp_stream::HostUdpStreamAcceptor> acceptor,
                       std::optional<RelayLegInfo> relay)
    : socket_(std::move(socket)),
      socket_v6_(std::move(socket_v6)),
      local_port_(local_port),
      acceptor_(std::move(acceptor)),
      relay_(std::move(relay)),
      wan_(std::make_unique<WanState>(socket_->get_executor())) {}

HostUdpMux::~HostUdpMux() = default;

net::IoResult<HostUdpMux::Bound> HostUdpMux::bind(asio::any_io_executor ex, const asio::ip::address& ip,
                                                 std::uint16_t port, bool with_streams) {
  auto sock = std::make_shared<udp::UdpSocket>(ex);
  boost::system::error_code ec;
  const auto protocol = ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6();
  sock->open(protocol, ec);
  if (ec) return net::io_fail(ec);
  sock->bind(udp::UdpEndpoint(ip, port), ec);
  if (ec) {
    ec.clear();
    sock->bind(udp::UdpEndpoint(ip, 0), ec);
    if (ec) return net::io_fail(ec);
  }
  udp::tune_udp_socket_buffers(*sock);
  const auto local = sock->local_endpoint(ec);
  if (ec) return net::io_fail(ec);

  udp::SharedUdpSocket v6;
  if (ip.is_v4() && ip.to_v4().is_unspecified()) {
    auto s6 = std::make_shared<udp::UdpSocket>(ex);
    s6->open(asio::ip::udp::v6(), ec);
    if (!ec) {
      s6->set_option(asio::ip::v6_only(true), ec);
      s6->set_option(asio::socket_base::reuse_address(true), ec);
      ec.clear();
      s6->bind(udp::UdpEndpoint(asio::ip::address_v6::any(), local.port()), ec);
      if (!ec) {
        udp::tune_udp_socket_buffers(*s6);
        v6 = std::move(s6);
      }
    }
  }

  Bound out;
  std::shared_ptr<udp_stream::HostUdpStreamAcceptor> acceptor;
  auto created = udp_stream::HostUdpStreamAcceptor::create(ex);
  if (!created) return net::io_fail(net::IoErrorKind::other, created.error());
  acceptor = std::move(created->acceptor);
  out.streams = std::move(created->accepted);
  if (!with_streams) {
    out.streams->close();
    out.streams.reset();
  }
  out.mux = std::shared_ptr<HostUdpMux>(
      new HostUdpMux(std::move(sock), std::move(v6), local.port(), std::move(acceptor), std::nullopt));
  out.mux->start_rx_loop(out.mux->socket_);
  if (out.mux->socket_v6_) out.mux->start_rx_loop(out.mux->socket_v6_);
  return out;
}

net::IoResult<HostUdpMux::Bound> HostUdpMux::bind_matching_with_streams(asio::any_io_executor ex,
                                                                       const asio::ip::address& ip,
                                                                       std::uint16_t port) {
  return bind(std::move(ex), ip, port, true);
}

net::IoResult<std::shared_ptr<HostUdpMux>> HostUdpMux::bind_matching(asio::any_io_executor ex,
                                                                    const asio::ip::address& ip,
                                                                    std::uint16_t port) {
  auto b = bind(std::move(ex), ip, port, false);
  if (!b) return std::unexpected(std::move(b.error()));
  return std::move(b->mux);
}

std::shared_ptr<HostUdpMux> HostUdpMux::start_relay_leg(udp::SharedUdpSocket socket, RelayLegInfo relay) {
  boost::system::error_code ec;
  const auto port = socket->local_endpoint(ec).port();
  std::shared_ptr<HostUdpMux> mux(new HostUdpMux(std::move(socket), nullptr, port, nullptr, std::move(relay)));
  mux->start_rx_loop(mux->socket_);
  return mux;
}

void HostUdpMux::close() {
  closed_ = true;
  for (const auto& [s, strand] : {std::pair{socket_, rx_strand_}, std::pair{socket_v6_, rx_strand_v6_}}) {
    if (!s) continue;
    // Stream drivers, echoes and bind refreshers may still hold the socket and send on it
    // from other strands: it is retired, not closed (the last holder closes it). Retiring
    // cancels the receive loop's wait: on the loop's strand, never beside it.
    asio::post(strand ? strand : s->get_executor(), [s] { udp::retire_shared_socket(*s); });
  }
}

std::size_t HostUdpMux::session_count() {
  std::lock_guard g(sessions_lock_);
  return sessions_.size();
}

std::size_t HostUdpMux::stream_count() { return acceptor_ ? acceptor_->connection_count() : 0; }

// ---- Receive loop -------------------------------------------------------------------

void HostUdpMux::start_rx_loop(const udp::SharedUdpSocket& socket) {
  // Before anyone else holds the multiplexer: close() reads the strand unguarded.
  asio::any_io_executor strand = asio::make_strand(socket->get_executor());
  (socket == socket_ ? rx_strand_ : rx_strand_v6_) = strand;
  // The loop holds the multiplexer from its start, not from its first step.
  asio::co_spawn(strand, rx_loop(shared_from_this(), socket), asio::detached);
}

asio::awaitable<void> HostUdpMux::rx_loop(std::shared_ptr<HostUdpMux> self, udp::SharedUdpSocket socket) {
  udp::RecvBatch batch;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  int batches = 0;
  while (!self->closed_) {
    // Take what is ready (up to 32 at a time); wait on the socket only when nothing is.
    boost::system::error_code ec;
    const std::size_t n = batch.receive_now(*socket, ec);
    if (ec && !is_reset(ec)) {
      pause.expires_after(milliseconds(20));
      (void)co_await pause.async_wait(use_nothrow);
      continue;
    }
    if (n == 0) {
      (void)co_await socket->async_wait(udp::UdpSocket::wait_read, use_nothrow);
      continue;
    }
    BatchContext context{SteadyClock::now(), 0, nullptr};
    for (std::size_t i = 0; i < n; ++i) self->handle(batch.datagram(i), batch.source(i), socket, context);
    // Under a steady flood, let the other tasks of this runtime have their turn now and then.
    if (++batches % kBatchesPerWake == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

void HostUdpMux::handle(std::span<std::uint8_t> d, const udp::UdpEndpoint& src, const udp::SharedUdpSocket& socket,
                        BatchContext& batch) {
  const std::size_t n = d.size();
  if (n >= 20 && d[0] == 0x01 && d[1] == 0x01) {
    if (d[4] == 0x21 && d[5] == 0x12 && d[6] == 0xA4 && d[7] == 0x42) wan_->on_stun_response(d);
    return;
  }
  if (n < 16 || !udp::has_magic(d)) return;
  if (d[2] >= udp::kind::stream_first && d[2] <= udp::kind::stream_last) {
    if (acceptor_) acceptor_->handle_datagram(d, src, socket);
    return;
  }
  if (n < udp::kSealOverhead || d[2] == udp::kind::reserved) return;
  const std::uint64_t id = le::u64(&d[4]);
  if (!batch.slot || batch.session_id != id) {
    std::lock_guard g(sessions_lock_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    batch.slot = it->second;
    batch.session_id = id;
    batch.peer_seen.reset();
  }
  on_session_datagram(*batch.slot, d, src, socket, batch);
}

void HostUdpMux::on_session_datagram(HostUdpSessionSlot& slot, std::span<std::uint8_t> d,
                                     const udp::UdpEndpoint& src, const udp::SharedUdpSocket& socket, BatchContext& batch) {
  const SteadyTime now = batch.now;
  auto opened = slot.cipher->open_datagram_in_place_detailed(udp::kDirToHost, d);
  if (!opened) return;
  add_rx_bytes(d.size());

  const std::uint64_t now_ns = slot.clock_ns(now);
  const bool heard_recently = within(slot.last_rx_ns.load(), now_ns, kHeardRecently);
  // Whether `src` is the peer; a source already found equal in this batch needs no lock.
  bool from_peer = batch.peer_seen && batch.peer_seen_version == slot.peer_version.load() &&
                   udp::same_socket_addr(*batch.peer_seen, src);
  if (!from_peer) {
    std::shared_lock g(slot.peer_lock);
    from_peer = slot.peer && udp::same_socket_addr(*slot.peer, src);
    if (from_peer) {
      batch.peer_seen = src;
      batch.peer_seen_version = slot.peer_version.load();
    }
  }
  if (opened->replay == udp::ReplayWindow::kAcceptedNewHighest) {
    slot.last_rx_ns.store(now_ns);
    if (!from_peer) {
      std::unique_lock g(slot.peer_lock);
      slot.peer = src;
      slot.peer_version.fetch_add(1);
    }
  } else if (from_peer) {
    slot.last_rx_ns.store(now_ns);
  }

  const auto payload = opened->plaintext;
  switch (opened->kind) {
    case udp::kind::probe: {
      if (payload.size() >= 9 && payload[8] == 0) {
        // The controller says it hears nothing from us: after a silence its word counts.
        if (opened->replay == udp::ReplayWindow::kAcceptedNewHighest && !heard_recently) slot.confirmed = false;
      } else {
        slot.confirmed = true;
      }
      auto echo = slot.cipher->seal_datagram(udp::kind::probe_echo, udp::kDirToController, payload);
      if (!echo) return;
      if (!udp::try_send_to(*socket, *echo, &src)) return;
      // The buffer was full: one more try once it drains, without holding up this loop.
      asio::co_spawn(socket->get_executor(),
                     [](udp::SharedUdpSocket s, std::vector<std::uint8_t> dgram, udp::UdpEndpoint to) -> asio::awaitable<void> {
                       (void)co_await udp::send_to_waiting(*s, dgram, &to);
                     }(socket, std::move(*echo), src),
                     asio::detached);
      return;
    }
    case udp::kind::input_or_ack: {
      slot.confirmed = true;
      (void)slot.inbound.push(std::vector<std::uint8_t>(payload.begin(), payload.end()));
      return;
    }
    case udp::kind::video_nack: {
      slot.confirmed = true;
      auto nack = decode_video_nack_payload(payload);
      if (!nack) return;
      std::vector<std::vector<std::uint8_t>> resend;
      {
        std::lock_guard g(slot.rtx_lock);
        for (auto index : nack->indices) {
          auto frag = slot.rtx_cache.fetch_for_rtx(nack->frame_seq, index, now);
          if (!frag) continue;
          if (auto sealed = slot.cipher->seal_datagram(udp::kind::video_rtx, udp::kDirToController, *frag))
            resend.push_back(std::move(*sealed));
        }
      }
      boost::system::error_code ignored;  // a repair that does not go out is as good as lost on the way
      (void)udp::try_send_batch(*socket, resend, &src, ignored);
      std::uint64_t bytes = 0;
      for (const auto& r : resend) bytes += r.size();
      slot.repaired_bytes.fetch_add(bytes, std::memory_order_relaxed);
      return;
    }
    default:
      return;
  }
}

void HostUdpMux::add_rx_bytes(std::size_t n) {
  if (relay_ && relay_->byte_meter) relay_->byte_meter->rx_bytes.fetch_add(n);
}

void HostUdpMux::add_tx_bytes(std::size_t n) {
  if (relay_ && relay_->byte_meter) relay_->byte_meter->tx_bytes.fetch_add(n);
}

// ---- Sessions -----------------------------------------------------------------------

Result<HostUdpMux::Registered> HostUdpMux::register_session(std::span<const std::uint8_t, udp::kKeySize> key) {
  auto inbound = std::make_shared<udp::DatagramQueue>(socket_->get_executor());
  std::weak_ptr<udp::DatagramQueue> weak = inbound;
  InboundSink sink{[weak](std::vector<std::uint8_t> d) {
                     auto q = weak.lock();
                     return q && q->push(std::move(d));
                   },
                   [weak] { return !weak.expired(); }};
  TRY(auto handle, register_session_into(key, std::move(sink)));
  return Registered{std::move(handle), std::move(inbound)};
}

Result<std::shared_ptr<HostUdpSessionHandle>> HostUdpMux::register_session_into(
    std::span<const std::uint8_t, udp::kKeySize> key, InboundSink sink) {
  TRY(auto cipher, udp::TrpUdpCipher::create(key));
  auto slot = std::make_shared<HostUdpSessionSlot>(cipher, std::move(sink), SteadyClock::now());
  {
    std::lock_guard g(sessions_lock_);
    if (sessions_.size() >= kPruneSessionsAt) {
      std::erase_if(sessions_, [](const auto& e) { return !e.second->inbound.alive(); });
    }
    sessions_[cipher->session_id()] = slot;
  }
  if (relay_) {
    asio::co_spawn(socket_->get_executor(),
                   relay_bind_refresher(slot, socket_, relay_->relay_addr, relay_->bind_mac,
                                        cipher->session_id()),
                   asio::detached);
  }
  return std::make_shared<HostUdpSessionHandle>(shared_from_this(), std::move(slot));
}

void HostUdpMux::remove_session(const HostUdpSessionSlot& slot) {
  std::lock_guard g(sessions_lock_);
  auto it = sessions_.find(slot.cipher->session_id());
  if (it != sessions_.end() && it->second.get() == &slot) sessions_.erase(it);
}

asio::awaitable<net::IoResult<std::size_t>> HostUdpMux::send_datagram(std::span<const std::uint8_t> datagram,
                                                                     udp::UdpEndpoint to) {
  udp::UdpSocket& s = (to.address().is_v6() && socket_v6_) ? *socket_v6_ : *socket_;
  auto ec = co_await udp::send_to_waiting(s, datagram, &to);
  if (ec) co_return net::io_fail(ec);
  add_tx_bytes(datagram.size());
  co_return datagram.size();
}

asio::awaitable<net::IoResult<std::size_t>> HostUdpMux::send_datagrams(
    std::span<const std::vector<std::uint8_t>> datagrams, udp::UdpEndpoint to) {
  udp::UdpSocket& s = (to.address().is_v6() && socket_v6_) ? *socket_v6_ : *socket_;
  auto ec = co_await udp::send_batch_waiting(s, datagrams, &to);
  if (ec) co_return net::io_fail(ec);
  std::size_t bytes = 0;
  for (const auto& d : datagrams) bytes += d.size();
  add_tx_bytes(bytes);
  co_return bytes;
}

// ---- Handle -------------------------------------------------------------------------

HostUdpSessionHandle::~HostUdpSessionHandle() {
  if (mux_ && slot_) mux_->remove_session(*slot_);
}

void HostUdpSessionHandle::preconfirm_peer(const udp::UdpEndpoint& addr) {
  {
    std::unique_lock g(slot_->peer_lock);
    slot_->peer = addr;
    slot_->peer_version.fetch_add(1);
  }
  slot_->last_rx_ns.store(slot_->clock_ns(SteadyClock::now()));
  slot_->confirmed = true;
}

void HostUdpSessionHandle::update_rtx_bitrate_bps(std::uint32_t bps) {
  std::lock_guard g(slot_->rtx_lock);
  slot_->rtx_cache.update_bitrate_bps(bps);
}

void HostUdpSessionHandle::update_link_rate(Bitrate link) {
  std::lock_guard g(slot_->rtx_lock);
  slot_->rtx_cache.update_link_rate(link);
}

std::optional<udp::UdpEndpoint> HostUdpSessionHandle::fresh_peer(SteadyTime now) const {
  if (!within(slot_->last_rx_ns.load(), slot_->clock_ns(now), kFresh)) return std::nullopt;
  std::shared_lock g(slot_->peer_lock);
  return slot_->peer;
}

bool HostUdpSessionHandle::is_active() const {
  return slot_->confirmed.load() && fresh_peer(SteadyClock::now()).has_value();
}

std::optional<udp::UdpEndpoint> HostUdpSessionHandle::peer_addr() const { return fresh_peer(SteadyClock::now()); }

}  // namespace tavo::remote::udp_fast
