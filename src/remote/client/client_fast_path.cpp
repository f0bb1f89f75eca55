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
#include "base/blocking_for.hpp"
#include "base/crypto.hpp"
#include "base/utf8.hpp"
#include "proto/cloud/relay_substream.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/net/local_ifaces.hpp"
#include "remote/preflight/udp_path_caches.hpp"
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

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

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
  std::shared_ptr<FastPathStatus> status;
  std::shared_ptr<UdpFastEndpoint> endpoint;
  std::string address;
  bool via_relay = false;
  bool preflight_ok = false;
  bool bound_physical = false;
  bool striped_tcp = false;
  std::optional<udp_fast::RelayBindMac> relay_bind_mac;
  std::shared_ptr<udp::DatagramQueue> fast_rx;
  std::shared_ptr<preflight::UdpPathCaches> udp_paths;
};

ClientFastPath::ClientFastPath(Setup s)
    : session_(std::move(s.session)),
      status_(std::move(s.status)),
      endpoint_(std::move(s.endpoint)),
      address_(std::move(s.address)),
      via_relay_(s.via_relay),
      preflight_ok_(s.preflight_ok),
      bound_physical_(s.bound_physical),
      striped_tcp_(s.striped_tcp),
      relay_bind_mac_(s.relay_bind_mac),
      fast_rx_(std::move(s.fast_rx)),
      udp_paths_(std::move(s.udp_paths)),
      started_(Clock::now()) {}

std::optional<ClientFastPath::Offer> ClientFastPath::offer_of(const proto::messages::evt::Welcome& welcome) {
  if (!welcome.udp_port || *welcome.udp_port == 0 || !welcome.udp_key_hex) return std::nullopt;
  auto key = udp::parse_udp_session_key(*welcome.udp_key_hex);
  if (!key) return std::nullopt;
  auto cipher = udp::TrpUdpCipher::create(key->key);
  secure_zero(key->key);
  if (!cipher) return std::nullopt;
  return Offer{*welcome.udp_port, std::move(*cipher)};
}

asio::awaitable<std::shared_ptr<ClientFastPath>> ClientFastPath::set_up(
    std::weak_ptr<client::TrpRemoteClient> weak, std::shared_ptr<FastPathStatus> status, Offer offer,
    std::string address, bool via_relay, std::shared_ptr<udp_stream::SharedClientUdpTransport> transport,
    std::shared_ptr<net::NetCaches> net_caches, std::shared_ptr<preflight::UdpPathCaches> udp_paths) {
  if (!net_caches || !udp_paths) co_return nullptr;
  Setup s;
  s.udp_paths = udp_paths;
  s.session = weak;
  s.status = std::move(status);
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
    const std::uint16_t port = offer.port;
    auto found = co_await run_blocking_for(
        [address, port] { return udp_fast::resolve_udp_endpoint_addr(address, port); }, udp_fast::kUdpLookupLimit);
    if (!found || !*found) co_return nullptr;
    peer = **found;
    if (net_caches->public_relays.is_marked(address, Clock::now()) && net::is_non_global_relay_ip(peer->address())) {
      co_return nullptr;
    }
    const auto report = co_await run_blocking([udp_paths] { return udp_paths->preflight.execute(); });
    s.preflight_ok = report.allows_peer(*peer);
    auto bound = bind_connected_client_udp_socket_with_mode(co_await asio::this_coro::executor, *peer, !via_relay);
    if (!bound) co_return nullptr;
    socket = std::move(bound->socket);
    s.bound_physical = bound->bound_physical;
  }
  std::shared_ptr<net::RelayByteMeter> meter;
  if (via_relay) {
    if (auto info = udp_fast::parse_relay_ws_info(address)) {
      s.relay_bind_mac = udp_fast::derive_relay_udp_bind_mac(false, info->sid, info->token);
      meter = net_caches->relay_meters.lookup(proto::cloud::split_relay_substream_sid(info->sid).base, "controller");
    }
  }
  auto session = weak.lock();
  if (!session || !session->is_connected()) co_return nullptr;
  s.striped_tcp = session->media().frame_store()->is_striped_tcp_mode();
  s.endpoint = std::make_shared<UdpFastEndpoint>(*peer, std::move(offer.cipher), std::move(socket), std::move(meter));
  co_return std::make_shared<ClientFastPath>(std::move(s));
}

void ClientFastPath::start_tasks(asio::any_io_executor ex) {
  asio::co_spawn(asio::make_strand(ex), [](std::shared_ptr<ClientFastPath> fp) -> asio::awaitable<void> {
    co_await fp->probe_task();
  }(shared_from_this()), asio::detached);
  asio::co_spawn(asio::make_strand(ex), [](std::shared_ptr<ClientFastPath> fp) -> asio::awaitable<void> {
    co_await fp->receive_task();
  }(shared_from_this()), asio::detached);
}

bool ClientFastPath::connected() const {
  auto s = session();
  return s && s->is_connected();
}

std::uint64_t ClientFastPath::elapsed_ms() const { return ms_since(started_); }

// ---- Sending ------------------------------------------------------------------------------

bool ClientFastPath::try_send_ctrl_now(std::span<const std::uint8_t> bytes) {
  if (!session() || !status_->active()) return false;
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
  auto fresh_preflight = [paths = udp_paths_] {
    paths->forget_udp_checks();  // a fresh look, as after a network change
    return paths->preflight.execute();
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

  const auto udp_active = [&] { return session() != nullptr && status_->active(); };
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

namespace {

// One receive task's state: the socket it reads, what it reassembles, and when it last
// heard from the host or asked it for something. Lives on the task's strand.
struct ReceiveState {
  ReceiveState(UdpFastEndpoint& endpoint, FastPathStatus& status,
               std::shared_ptr<frame_ws::LatestRemoteFrameStore> store, Clock::time_point started,
               bool striped_tcp)
      : endpoint(endpoint),
        status(status),
        store(std::move(store)),
        started(started),
        striped_tcp(striped_tcp),
        epoch(this->store->stream_epoch()),
        seen_notice(endpoint.rebind_notice().value()),
        sock(endpoint.socket()) {}

  UdpFastEndpoint& endpoint;
  FastPathStatus& status;
  const std::shared_ptr<frame_ws::LatestRemoteFrameStore> store;
  const Clock::time_point started;  // the probes' clock
  const bool striped_tcp;           // the store's mode while the path is silent
  std::uint64_t epoch;              // the store's stream epoch the reassembler follows
  std::uint32_t seen_notice;
  udp::SharedUdpSocket sock;
  udp::RecvBatch batch;
  udp_fast::UdpVideoReassembler reasm;
  Clock::time_point last_datagram = Clock::now();
  Clock::time_point last_keyframe_request = Clock::now() - std::chrono::seconds(2);
  Clock::time_point next_tail = Clock::now() + kTailTick;
  Clock::time_point receive_deadline = Clock::now() + kReceiveWait;
};

void send_now(ReceiveState& rx, std::span<const std::uint8_t> d) {
  if (rx.sock && !udp::try_send_to(*rx.sock, d, nullptr)) rx.endpoint.add_tx(d.size());
}

// Every NACK of one look in one system call.
void send_nacks(ReceiveState& rx, const std::vector<udp_fast::VideoNack>& nacks) {
  if (!rx.sock || nacks.empty()) return;
  std::vector<udp_fast::Datagram> sealed;
  sealed.reserve(nacks.size());
  for (const auto& n : nacks) {
    if (auto d = udp_fast::seal_client_video_nack(rx.endpoint.cipher(), n.frame_seq, n.indices)) {
      sealed.push_back(std::move(*d));
    }
  }
  boost::system::error_code ignored;  // a NACK that does not go out is as good as lost on the way
  const std::size_t sent = udp::try_send_batch(*rx.sock, sealed, nullptr, ignored);
  for (std::size_t i = 0; i < sent; ++i) rx.endpoint.add_tx(sealed[i].size());
}

// The path is down until datagrams arrive again: pictures come over TCP meanwhile.
void go_silent(ReceiveState& rx) {
  rx.status.mark_silent();
  rx.store->set_striped_tcp_mode(rx.striped_tcp);
  rx.store->set_reasm_oldest_inflight_seq(0);
}

// A new socket after a rebind, when there is one.
void take_fresh_socket(ReceiveState& rx) {
  const auto n = rx.endpoint.rebind_notice().value();
  if (n == rx.seen_notice) return;
  rx.seen_notice = n;
  if (auto fresh = rx.endpoint.socket()) rx.sock = std::move(fresh);
  rx.receive_deadline = Clock::now() + kReceiveWait;
}

// NACKs for the missing tail of frames being assembled, every 14 ms while there are any.
void poll_tail_loss(ReceiveState& rx, Clock::time_point now, std::uint32_t rtt_ms) {
  if (!rx.reasm.has_inflight() || now < rx.next_tail) return;
  send_nacks(rx, rx.reasm.poll_tail_loss_nacks(now, rtt_ms));
  rx.store->set_reasm_oldest_inflight_seq(rx.reasm.oldest_inflight_seq());
  rx.next_tail = now + kTailTick;
  rx.receive_deadline = now + kReceiveWait;
}

// How long the socket wait may last: the next look around, deadline or tail poll.
Clock::duration socket_wait(const ReceiveState& rx, Clock::time_point now) {
  auto wait = std::min<Clock::duration>(kLookAround, rx.receive_deadline - now);
  if (rx.reasm.has_inflight()) wait = std::min<Clock::duration>(wait, rx.next_tail - now);
  return std::max<Clock::duration>(wait, Clock::duration::zero());
}

// A video fragment, parity or retransmission: into the reassembler; NACKs, loss marks and
// keyframe requests (at most one per 180 ms) as it says; a completed frame to the media.
void handle_video(ReceiveState& rx, client::TrpRemoteClient& s, std::uint8_t kind,
                  std::span<const std::uint8_t> payload, Clock::time_point now) {
  if (const auto e = rx.store->stream_epoch(); e != rx.epoch) {
    rx.epoch = e;
    rx.reasm.reset();
    rx.store->set_reasm_oldest_inflight_seq(0);
  }
  auto out = rx.reasm.push_datagram(kind, payload, now);
  rx.store->set_reasm_oldest_inflight_seq(rx.reasm.oldest_inflight_seq());
  send_nacks(rx, out.nack_requests);
  if (out.recovered_by_fec || out.used_retransmission) {
    s.stream_state().udp_video_loss.fetch_add(1, std::memory_order_relaxed);
    s.media().add_pending_ack_flags(4);
  }
  if (out.dropped_frames) {
    s.media().add_pending_ack_flags(2);
    if (now - rx.last_keyframe_request >= kKeyframeSpacing) {
      rx.last_keyframe_request = now;
      (void)s.request_keyframe_with_flags(2);
    }
  }
  if (out.completed_frame) s.media().ingest_inbound_video_packet(s, *out.completed_frame);
}

// One datagram from the host: opened in place; the first one makes the path active.
void handle_datagram(ReceiveState& rx, client::TrpRemoteClient& s, std::span<std::uint8_t> d) {
  if (d.size() >= 20 && udp::has_magic(d) && d[2] == udp::kind::reserved) return;
  auto opened = rx.endpoint.cipher().open_datagram_in_place_detailed(udp::kDirToController, d);
  if (!opened) return;
  const auto now = Clock::now();
  rx.endpoint.add_rx(d.size());
  rx.last_datagram = now;
  if (rx.status.mark_active()) {
    rx.store->set_striped_tcp_mode(false);
    if (auto p = udp::seal_client_probe_with_rx_state(rx.endpoint.cipher(), ms_since(rx.started), 1)) send_now(rx, *p);
  }
  const auto payload = opened->plaintext;
  switch (opened->kind) {
    case udp::kind::probe_echo:
      if (auto rtt = udp::rtt_from_probe_echo(payload, ms_since(rx.started))) rx.status.set_live_rtt_ms(*rtt);
      return;
    case udp::kind::video_fragment:
    case udp::kind::video_parity:
    case udp::kind::video_rtx:
      handle_video(rx, s, opened->kind, payload, now);
      return;
    case udp::kind::audio:
      s.media().ingest_inbound_audio_packet(payload);
      return;
    default:
      return;
  }
}

// With the stream's queue, this wakes the receive task now and then: every 14 ms while
// frames are being assembled, else every 200 ms (to see the session's end). It ends with
// its owner.
class StreamQueueTicker {
 public:
  StreamQueueTicker(asio::any_io_executor ex, std::weak_ptr<udp::DatagramQueue> queue) {
    asio::co_spawn(ex, tick(std::move(queue), inflight_, done_), asio::detached);
  }
  ~StreamQueueTicker() { done_->store(true); }
  StreamQueueTicker(const StreamQueueTicker&) = delete;
  StreamQueueTicker& operator=(const StreamQueueTicker&) = delete;

  void set_inflight(bool inflight) { inflight_->store(inflight, std::memory_order_relaxed); }

 private:
  static asio::awaitable<void> tick(std::weak_ptr<udp::DatagramQueue> q, std::shared_ptr<std::atomic<bool>> inflight,
                                    std::shared_ptr<std::atomic<bool>> done) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!done->load()) {
      t.expires_after(inflight->load(std::memory_order_relaxed) ? kTailTick : kLookAround);
      (void)co_await t.async_wait(use_nothrow);
      auto queue = q.lock();
      if (!queue) break;
      (void)queue->push({});  // an empty datagram: only a wake-up
    }
  }

  std::shared_ptr<std::atomic<bool>> inflight_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

// One wake-up of the stream's queue: up to 32 datagrams handled. False when the stream
// or the session is gone.
asio::awaitable<bool> receive_from_stream_queue(ReceiveState& rx, udp::DatagramQueue& queue,
                                                const std::weak_ptr<client::TrpRemoteClient>& session) {
  // The stream's receive task sorts datagrams into this queue, and the ticker puts an
  // empty one in now and then, so this wait needs no time-out.
  auto got = co_await queue.receive();
  if (!got) co_return false;  // the stream is gone
  auto s = session.lock();
  if (!s) co_return false;
  if (!got->empty()) handle_datagram(rx, *s, *got);
  for (int more = 0; more < 31; ++more) {
    auto d = queue.try_receive();
    if (!d) break;
    if (!d->empty()) handle_datagram(rx, *s, *d);
  }
  if (Clock::now() >= rx.receive_deadline) rx.receive_deadline = Clock::now() + kReceiveWait;
  co_return true;
}

enum class SocketRead {
  go_on,
  session_gone,
  failed,  // the socket failed: the path is down until a new one works
  silent,  // nothing came for the silence limit
};

// One wait of at most `wait` on the task's own socket, and the batch that came.
asio::awaitable<SocketRead> receive_from_socket(ReceiveState& rx, Clock::duration wait,
                                                const std::weak_ptr<client::TrpRemoteClient>& session) {
  boost::system::error_code ec;
  const bool ready = co_await udp::wait_readable(*rx.sock, wait, ec);
  auto s = session.lock();
  if (!s) co_return SocketRead::session_gone;
  if (ready) {
    const std::size_t n = rx.batch.receive_now(*rx.sock, ec);
    for (std::size_t i = 0; i < n; ++i) handle_datagram(rx, *s, rx.batch.datagram(i));
    if (n > 0) rx.receive_deadline = Clock::now() + kReceiveWait;
  }
  if (ec && !is_reset(ec)) co_return SocketRead::failed;
  if (Clock::now() >= rx.receive_deadline) {
    rx.receive_deadline = Clock::now() + kReceiveWait;
    if (Clock::now() - rx.last_datagram >= kSilence) co_return SocketRead::silent;
  }
  co_return SocketRead::go_on;
}

}  // namespace

asio::awaitable<void> ClientFastPath::receive_task() {
  auto self = shared_from_this();
  auto first = session();
  if (!first) co_return;
  ReceiveState rx(*endpoint_, *status_, first->media().frame_store(), started_, striped_tcp_);
  first.reset();
  if (!rx.sock && !fast_rx_) co_return;
  std::optional<StreamQueueTicker> ticker;
  if (fast_rx_) ticker.emplace(co_await asio::this_coro::executor, fast_rx_);

  for (;;) {
    auto s = session();
    if (!s || !s->is_connected()) co_return;
    take_fresh_socket(rx);
    const auto now = Clock::now();
    poll_tail_loss(rx, now, s->live_rtt_ms());
    s.reset();  // not held across a wait: the task must not keep an ended session alive
    if (fast_rx_) {
      ticker->set_inflight(rx.reasm.has_inflight());
      if (!co_await receive_from_stream_queue(rx, *fast_rx_, session_)) co_return;
      continue;
    }
    switch (co_await receive_from_socket(rx, socket_wait(rx, now), session_)) {
      case SocketRead::go_on:
        break;
      case SocketRead::session_gone:
        co_return;
      case SocketRead::failed:
        go_silent(rx);
        if (!co_await rebind_with_mode(!via_relay_)) co_return;
        rx.receive_deadline = Clock::now() + kReceiveWait;
        break;
      case SocketRead::silent:
        go_silent(rx);
        (void)co_await rebind_with_mode(!via_relay_);
        break;
    }
  }
}

}  // namespace tavo::remote::client
