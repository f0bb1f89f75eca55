#include "remote/client/client_fast_path.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/blocking.hpp"
#include "base/crypto.hpp"
#include "base/utf8.hpp"
#include "proto/cloud/relay_substream.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/client/session_tasks.hpp"
#include "remote/net/local_ifaces.hpp"
#include "remote/preflight/stun_discovery.hpp"
#include "remote/preflight/udp_preflight.hpp"
#include "remote/udp_fast/reassembler.hpp"
#include "remote/udp_fast/video.hpp"
#include "remote/udp_stream/stream.hpp"
#include "remote/net/address_class.hpp"
#include "base/use_nothrow.hpp"

namespace tavo::remote::client {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {
constexpr auto kProbeTick = milliseconds(1600);
constexpr auto kReceiveWait = milliseconds(2000);
constexpr auto kSilence = milliseconds(4500);
constexpr auto kTailTick = milliseconds(14);
constexpr auto kKeyframeSpacing = milliseconds(180);
// How often a task that waits on its socket looks at the session's end and rebinds.
constexpr auto kLookAround = milliseconds(200);

bool is_reset(const boost::system::error_code& ec) {
  return ec == boost::system::errc::connection_refused || ec == boost::system::errc::connection_reset;
}

// One candidate socket: buffers enlarged, pinned to an interface or not, bound, connected.
udp::SharedUdpSocket make_candidate(asio::any_io_executor ex, const udp::UdpEndpoint& peer,
                               const std::optional<net::InterfaceBind>& iface) {
  auto sock = std::make_shared<udp::UdpSocket>(ex);
  boost::system::error_code ec;
  sock->open(peer.protocol(), ec);
  if (ec) return nullptr;
  sock->set_option(asio::socket_base::send_buffer_size(udp::kUdpBufferBytes), ec);
  sock->set_option(asio::socket_base::receive_buffer_size(udp::kUdpBufferBytes), ec);
  ec.clear();
  if (iface) {
    net::bind_ipv4_socket_to_interface(sock->native_handle(), iface->if_index);
    sock->bind(udp::UdpEndpoint(iface->addr, 0), ec);
  } else {
    sock->bind(udp::UdpEndpoint(peer.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                  : asio::ip::address(asio::ip::address_v6::any()),
                           0),
               ec);
  }
  if (!ec) sock->connect(peer, ec);
  if (ec) {
    sock->close(ec);
    return nullptr;
  }
  return sock;
}

}  // namespace

// ---- Endpoint -------------------------------------------------------------------------

udp::SharedUdpSocket UdpFastEndpoint::socket() const {
  std::shared_lock g(socket_lock_);
  return socket_;
}

void UdpFastEndpoint::replace_socket(udp::SharedUdpSocket socket) {
  {
    std::unique_lock g(socket_lock_);
    socket_ = std::move(socket);
  }
  rebind_notice_.bump();
}

void UdpFastEndpoint::add_rx(std::size_t n) const {
  if (meter_) meter_->rx_bytes.fetch_add(n);
}
void UdpFastEndpoint::add_tx(std::size_t n) const {
  if (meter_) meter_->tx_bytes.fetch_add(n);
}

std::optional<BoundClientSocket> bind_connected_client_udp_socket_with_mode(asio::any_io_executor ex,
                                                                          const udp::UdpEndpoint& peer,
                                                                          bool prefer_physical) {
  if (peer.address().is_v4()) {
    const auto v4 = peer.address().to_v4();
    if (prefer_physical) {
      auto physical = net::find_local_physical_lan_bind_v4(v4);
      if (!physical && net::is_public_unicast_ipv4(v4)) physical = net::find_primary_physical_egress_v4_if_tun_active();
      if (physical) {
        if (auto s = make_candidate(ex, peer, physical)) return BoundClientSocket{std::move(s), true};
      }
    }
    if (auto tunnel = net::find_local_virtual_nic_bind_v4(v4)) {
      if (auto s = make_candidate(ex, peer, tunnel)) return BoundClientSocket{std::move(s), false};
    }
  }
  if (auto s = make_candidate(ex, peer, std::nullopt)) return BoundClientSocket{std::move(s), false};
  return std::nullopt;
}

// ---- Setup ------------------------------------------------------------------------------

struct ClientFastPath::Setup {
  std::weak_ptr<client::TrpRemoteClient> session;
  std::shared_ptr<UdpFastEndpoint> endpoint;
  std::string address;
  bool via_relay = false;
  bool preflight_ok = false;
  bool bound_physical = false;
  bool striped_tcp = false;
  std::optional<udp_fast::RelayBindMac> relay_bind_mac;
  std::shared_ptr<udp::DatagramQueue> fast_rx;
};

ClientFastPath::ClientFastPath(Setup s)
    : session_(std::move(s.session)),
      endpoint_(std::move(s.endpoint)),
      address_(std::move(s.address)),
      via_relay_(s.via_relay),
      preflight_ok_(s.preflight_ok),
      bound_physical_(s.bound_physical),
      striped_tcp_(s.striped_tcp),
      relay_bind_mac_(s.relay_bind_mac),
      fast_rx_(std::move(s.fast_rx)),
      started_(Clock::now()) {}

void ClientFastPath::start_for(const std::shared_ptr<client::TrpRemoteClient>& session,
                               const proto::messages::evt::Welcome& welcome, std::string address, bool via_relay,
                               std::shared_ptr<udp_stream::SharedClientUdpTransport> transport) {
  if (!welcome.udp_port || *welcome.udp_port == 0 || !welcome.udp_key_hex) return;
  auto key = udp::parse_udp_session_key(*welcome.udp_key_hex);
  if (!key) return;
  auto cipher = udp::TrpUdpCipher::create(key->key);
  secure_zero(key->key);
  if (!cipher) return;
  asio::co_spawn(
      session->strand_,
      [](std::weak_ptr<client::TrpRemoteClient> weak, std::shared_ptr<udp::TrpUdpCipher> cipher, std::uint16_t port,
         std::string address, bool via_relay,
         std::shared_ptr<udp_stream::SharedClientUdpTransport> transport) -> asio::awaitable<void> {
        Setup s;
        s.session = weak;
        s.address = address;
        s.via_relay = via_relay;
        std::optional<udp::UdpEndpoint> peer;
        udp::SharedUdpSocket socket;
        if (transport) {
          // The stream's own socket: its hole is the one that works.
          peer = transport->peer();
          socket = transport->socket();
          s.fast_rx = transport->take_fast_rx();
          s.preflight_ok = true;
        } else {
          peer = co_await run_blocking([address, port] { return udp_fast::resolve_udp_endpoint_addr(address, port); });
          if (!peer) co_return;
          if (net::is_marked_public_wan_relay_target(address) && net::is_non_global_relay_ip(peer->address())) co_return;
          const auto report = co_await run_blocking([] { return preflight::execute_udp_preflight(); });
          s.preflight_ok = report.allows_peer(*peer);
          auto bound = bind_connected_client_udp_socket_with_mode(co_await asio::this_coro::executor, *peer, !via_relay);
          if (!bound) co_return;
          socket = std::move(bound->socket);
          s.bound_physical = bound->bound_physical;
        }
        std::shared_ptr<net::RelayByteMeter> meter;
        if (via_relay) {
          if (auto info = udp_fast::parse_relay_ws_info(address)) {
            s.relay_bind_mac = udp_fast::derive_relay_udp_bind_mac(false, info->sid, info->token);
            meter = net::lookup_relay_byte_meter(proto::cloud::split_relay_substream_sid(info->sid).base, "controller");
          }
        }
        auto session = weak.lock();
        if (!session || !session->is_connected()) co_return;
        s.striped_tcp = session->media().frame_store()->is_striped_tcp_mode();
        s.endpoint = std::make_shared<UdpFastEndpoint>(*peer, std::move(cipher), std::move(socket), std::move(meter));
        auto fp = std::make_shared<ClientFastPath>(std::move(s));
        session->install_fast_path(fp);
        // A session with a fast path asks for keyframes while no video has come yet.
        client::detail::SessionTasks::start_keyframe_watchdog(session);
        session.reset();
        const auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(asio::make_strand(ex), [](std::shared_ptr<ClientFastPath> fp) -> asio::awaitable<void> {
          co_await fp->probe_task();
        }(fp), asio::detached);
        asio::co_spawn(asio::make_strand(ex), [](std::shared_ptr<ClientFastPath> fp) -> asio::awaitable<void> {
          co_await fp->receive_task();
        }(fp), asio::detached);
      }(session, std::move(*cipher), *welcome.udp_port, std::move(address), via_relay, std::move(transport)),
      asio::detached);
}

bool ClientFastPath::connected() const {
  auto s = session();
  return s && s->is_connected();
}

std::uint64_t ClientFastPath::elapsed_ms() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<milliseconds>(Clock::now() - started_).count());
}

// ---- Sending ------------------------------------------------------------------------------

bool ClientFastPath::try_send_ctrl_now(std::span<const std::uint8_t> bytes) {
  auto s = session();
  if (!s || !s->udp_active_.load(std::memory_order_acquire)) return false;
  auto sealed = udp::seal_client_input_or_ack(endpoint_->cipher(), bytes);
  if (!sealed) return false;
  auto sock = endpoint_->socket();
  if (!sock || udp::try_send_to(*sock, *sealed, nullptr)) return false;
  endpoint_->add_tx(sealed->size());
  return true;
}

asio::awaitable<bool> ClientFastPath::rebind_with_mode(bool prefer_physical) {
  if (!connected()) co_return false;
  if (trim_white_space(address_).starts_with("udp://")) {
    endpoint_->rebind_notice().bump();  // the stream's socket stays; probe now
    co_return true;
  }
  auto fresh_preflight = [] {
    preflight::invalidate_udp_preflight_cache();  // a fresh look, as after a network change
    return preflight::execute_udp_preflight();
  };
  const auto report = co_await run_blocking(std::move(fresh_preflight));  // named: see above
  if (!report.allows_peer(endpoint_->peer())) co_return false;
  auto bound = bind_connected_client_udp_socket_with_mode(co_await asio::this_coro::executor, endpoint_->peer(),
                                                          prefer_physical);
  if (!bound) co_return false;
  endpoint_->replace_socket(std::move(bound->socket));
  co_return true;
}

asio::awaitable<bool> ClientFastPath::rebind() { co_return co_await rebind_with_mode(!via_relay_); }

// ---- Probe task ---------------------------------------------------------------------------

asio::awaitable<void> ClientFastPath::probe_task() {
  auto self = shared_from_this();
  auto s = session();
  if (!s) co_return;
  auto waker = Waker::create(co_await asio::this_coro::executor);
  auto on_end = s->subscribe_disconnect().subscribe(waker);
  auto on_rebind = endpoint_->rebind_notice().subscribe(waker);
  s.reset();
  std::uint32_t seen_notice = endpoint_->rebind_notice().value();
  std::uint64_t bind_seq = 1;

  const auto udp_active = [&] {
    auto sess = session();
    return sess && sess->udp_active_.load(std::memory_order_acquire);
  };
  // Sleeps `d`, but not past the session's end: false when it ended.
  const auto sleep = [&](milliseconds d) -> asio::awaitable<bool> {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
      if (!connected()) co_return false;
      (void)co_await waker->wait_until(until);
    }
    co_return connected();
  };
  const auto send_bind = [&](udp::UdpSocket& sock) -> asio::awaitable<bool> {
    if (!relay_bind_mac_) co_return true;
    const auto d = udp_fast::build_relay_bind_datagram(udp_fast::kRelayRoleController, endpoint_->cipher().session_id(), bind_seq++,
                                             *relay_bind_mac_);
    co_return !co_await udp::send_to_waiting(sock, d, nullptr);
  };
  const auto send_probe = [&](udp::UdpSocket& sock, std::uint8_t state) -> asio::awaitable<bool> {
    auto p = udp::seal_client_probe_with_rx_state(endpoint_->cipher(), elapsed_ms(), state);
    if (!p || co_await udp::send_to_waiting(sock, *p, nullptr)) co_return false;
    endpoint_->add_tx(p->size());
    co_return true;
  };

  if (preflight_ok_) {
    for (auto gap : {milliseconds(0), milliseconds(140), milliseconds(420)}) {
      if (!co_await sleep(gap)) co_return;
      auto sock = endpoint_->socket();
      if (!sock) co_return;
      (void)co_await send_bind(*sock);
      (void)co_await send_probe(*sock, udp_active() ? 1 : 0);
    }
    if (bound_physical_ && !udp_active()) {
      if (!co_await sleep(milliseconds(220))) co_return;
      if (!udp_active()) {
        // The physical interface gets nothing back: try the default route.
        if (auto bound = bind_connected_client_udp_socket_with_mode(co_await asio::this_coro::executor,
                                                                    endpoint_->peer(), false)) {
          endpoint_->replace_socket(std::move(bound->socket));
        }
      }
    }
  }

  std::uint32_t misses = 0;
  auto next_tick = Clock::now() + kProbeTick;
  for (;;) {
    if (!connected()) co_return;
    if (const auto n = endpoint_->rebind_notice().value(); n != seen_notice) {
      seen_notice = n;
      // A new socket (or a request to probe): two probes, 65 ms apart.
      auto sock = endpoint_->socket();
      if (sock) {
        (void)co_await send_bind(*sock);
        (void)co_await send_probe(*sock, udp_active() ? 1 : 0);
        if (!co_await sleep(milliseconds(65))) co_return;
        (void)co_await send_bind(*sock);
        (void)co_await send_probe(*sock, udp_active() ? 1 : 0);
      }
      continue;
    }
    if (Clock::now() < next_tick) {
      (void)co_await waker->wait_until(next_tick);
      continue;
    }
    next_tick += kProbeTick;  // a missed tick comes at once
    if (!udp_active()) {
      if (misses < UINT32_MAX) ++misses;
      if (misses % 4 == 0) {
        const bool prefer_physical = (misses & 4) != 0 && !via_relay_;
        (void)co_await rebind_with_mode(prefer_physical);
      }
      continue;
    }
    misses = 0;
    auto sock = endpoint_->socket();
    if (!sock) continue;
    if (!co_await send_bind(*sock)) {
      (void)co_await rebind();
      continue;
    }
    if (!co_await send_probe(*sock, 1)) (void)co_await rebind();
  }
}

// ---- Receive task -------------------------------------------------------------------------

asio::awaitable<void> ClientFastPath::receive_task() {
  auto self = shared_from_this();
  auto first = session();
  if (!first) co_return;
  auto store = first->media().frame_store();
  first.reset();

  udp::RecvBatch batch;
  udp_fast::UdpVideoReassembler reasm;
  std::uint64_t epoch = store->stream_epoch();
  auto last_datagram = Clock::now();
  auto last_keyframe_request = Clock::now() - std::chrono::seconds(2);
  auto next_tail = Clock::now() + kTailTick;
  std::uint32_t seen_notice = endpoint_->rebind_notice().value();
  udp::SharedUdpSocket sock = endpoint_->socket();
  if (!sock && !fast_rx_) co_return;

  const auto send_now = [&](std::span<const std::uint8_t> d) {
    if (sock && !udp::try_send_to(*sock, d, nullptr)) endpoint_->add_tx(d.size());
  };
  const auto send_nacks = [&](const std::vector<udp_fast::VideoNack>& nacks) {
    for (const auto& n : nacks) {
      if (auto d = udp_fast::seal_client_video_nack(endpoint_->cipher(), n.frame_seq, n.indices)) send_now(*d);
    }
  };
  const auto go_silent = [&](client::TrpRemoteClient& s) {
    s.udp_active_.store(false, std::memory_order_release);
    store->set_striped_tcp_mode(striped_tcp_);
    store->set_reasm_oldest_inflight_seq(0);
  };
  const auto handle = [&](std::span<std::uint8_t> d, client::TrpRemoteClient& s) {
    if (d.size() >= 20 && udp::has_magic(d) && d[2] == udp::kind::reserved) return;
    auto opened = endpoint_->cipher().open_datagram_in_place_detailed(udp::kDirToController, d);
    if (!opened) return;
    const auto now = Clock::now();
    endpoint_->add_rx(d.size());
    last_datagram = now;
    if (!s.udp_active_.exchange(true, std::memory_order_acq_rel)) {
      store->set_striped_tcp_mode(false);
      if (auto p = udp::seal_client_probe_with_rx_state(endpoint_->cipher(), elapsed_ms(), 1)) send_now(*p);
    }
    const auto payload = opened->plaintext;
    switch (opened->kind) {
      case udp::kind::probe_echo:
        if (auto rtt = udp::rtt_from_probe_echo(payload, elapsed_ms())) s.live_rtt_ms_.store(*rtt, std::memory_order_relaxed);
        return;
      case udp::kind::video_fragment:
      case udp::kind::video_parity:
      case udp::kind::video_rtx: {
        if (const auto e = store->stream_epoch(); e != epoch) {
          epoch = e;
          reasm.reset();
          store->set_reasm_oldest_inflight_seq(0);
        }
        auto out = reasm.push_datagram(opened->kind, payload, now);
        store->set_reasm_oldest_inflight_seq(reasm.oldest_inflight_seq());
        send_nacks(out.nack_requests);
        if (out.recovered_by_fec || out.used_retransmission) {
          s.stream_state().udp_video_loss.fetch_add(1, std::memory_order_relaxed);
          s.media().add_pending_ack_flags(4);
        }
        if (out.dropped_frames) {
          s.media().add_pending_ack_flags(2);
          if (now - last_keyframe_request >= kKeyframeSpacing) {
            last_keyframe_request = now;
            (void)s.request_keyframe_with_flags(2);
          }
        }
        if (out.completed_frame) s.media().ingest_inbound_video_packet(s, *out.completed_frame);
        return;
      }
      case udp::kind::audio:
        s.media().ingest_inbound_audio_packet(payload);
        return;
      default:
        return;
    }
  };

  // With the stream's queue, a ticker wakes the task: every 14 ms while frames are being
  // assembled, else every 200 ms (to see the session's end); it ends with the task.
  auto inflight_hint = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  struct Done {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Done() { flag->store(true); }
  } mark_done{done};
  if (fast_rx_) {
    asio::co_spawn(co_await asio::this_coro::executor,
                   [](std::weak_ptr<udp::DatagramQueue> q, std::shared_ptr<std::atomic<bool>> inflight,
                      std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
                     asio::steady_timer t(co_await asio::this_coro::executor);
                     while (!done->load()) {
                       t.expires_after(inflight->load(std::memory_order_relaxed) ? kTailTick : kLookAround);
                       (void)co_await t.async_wait(use_nothrow);
                       auto queue = q.lock();
                       if (!queue || !queue->push({})) {
                         if (!queue) break;
                       }
                     }
                   }(fast_rx_, inflight_hint, done),
                   asio::detached);
  }
  auto receive_deadline = Clock::now() + kReceiveWait;
  for (;;) {
    auto s = session();
    if (!s || !s->is_connected()) co_return;
    if (const auto n = endpoint_->rebind_notice().value(); n != seen_notice) {
      seen_notice = n;
      if (auto fresh = endpoint_->socket()) sock = std::move(fresh);
      receive_deadline = Clock::now() + kReceiveWait;
    }
    auto now = Clock::now();
    if (reasm.has_inflight() && now >= next_tail) {
      send_nacks(reasm.poll_tail_loss_nacks(now, s->live_rtt_ms()));
      store->set_reasm_oldest_inflight_seq(reasm.oldest_inflight_seq());
      next_tail = now + kTailTick;
      receive_deadline = now + kReceiveWait;
    }
    auto wait = std::min<Clock::duration>(kLookAround, receive_deadline - now);
    if (reasm.has_inflight()) wait = std::min<Clock::duration>(wait, next_tail - now);
    wait = std::max<Clock::duration>(wait, Clock::duration::zero());

    if (fast_rx_) {
      // The stream's socket: its receive task sorts datagrams into this queue, and the
      // ticker below puts an empty one in now and then, so this wait needs no time-out.
      inflight_hint->store(reasm.has_inflight(), std::memory_order_relaxed);
      s.reset();
      auto got = co_await fast_rx_->receive();
      if (!got) co_return;  // the stream is gone
      s = session();
      if (!s) co_return;
      if (!got->empty()) handle(*got, *s);
      for (int more = 0; more < 31; ++more) {
        auto d = fast_rx_->try_receive();
        if (!d) break;
        if (!d->empty()) handle(*d, *s);
      }
      if (Clock::now() >= receive_deadline) receive_deadline = Clock::now() + kReceiveWait;
      continue;
    }

    s.reset();
    boost::system::error_code ec;
    const bool ready = co_await udp::wait_readable(*sock, wait, ec);
    s = session();
    if (!s) co_return;
    if (ready) {
      const std::size_t n = batch.receive_now(*sock, ec);
      for (std::size_t i = 0; i < n; ++i) handle(batch.datagram(i), *s);
      if (n > 0) receive_deadline = Clock::now() + kReceiveWait;
    }
    if (ec && !is_reset(ec)) {
      // The socket failed: the path is down until a new one works.
      go_silent(*s);
      s.reset();
      if (!co_await rebind_with_mode(!via_relay_)) co_return;
      receive_deadline = Clock::now() + kReceiveWait;
      continue;
    }
    if (Clock::now() >= receive_deadline) {
      receive_deadline = Clock::now() + kReceiveWait;
      if (Clock::now() - last_datagram >= kSilence) {
        go_silent(*s);
        s.reset();
        (void)co_await rebind_with_mode(!via_relay_);
      }
    }
  }
}

}  // namespace tavo::remote::client
