#include "base/ipv4_prefix.hpp"
#include "remote/discovery/lan_discovery.hpp"

#include <algorithm>
#include <array>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "json/read_record.hpp"
#include "json/writer.hpp"
#include "remote/discovery/lan_sockets.hpp"
#include "remote/net/udp_receive.hpp"
#include "remote/net/connect_race.hpp"
#include "base/use_nothrow.hpp"

namespace tavo::json {
TAVO_DEFINE_RECORD_READER(remote::discovery::DiscoveredPeer)
}  // namespace tavo::json

namespace tavo::remote::discovery {

namespace ip = boost::asio::ip;
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using proto::records::LanDiscoveryBeacon;

constexpr std::size_t kReplyBuffer = 2048;
constexpr std::size_t kProbeBuffer = 1024;
// A scan whose socket keeps failing stops instead of spinning until its deadline.
constexpr int kMaxReceiveFailures = 64;

std::uint16_t next_port(std::uint16_t p) { return p == 0xFFFF ? p : static_cast<std::uint16_t>(p + 1); }

/// The /24 broadcast addresses of the device's IPv4 addresses, in list order.
std::vector<ip::address_v4> subnet_broadcasts(const std::vector<ip::address>& lan_ips) {
  std::vector<ip::address_v4> out;
  for (const auto& a : lan_ips) {
    if (a.is_v4()) out.emplace_back(a.to_v4().to_uint() | 0xFF);
  }
  return out;
}

std::span<const std::uint8_t> probe_bytes() {
  return {reinterpret_cast<const std::uint8_t*>(kDiscoveryProbe.data()), kDiscoveryProbe.size()};
}

// The probe sockets do not block: a datagram the socket takes at once is sent without a
// round through the executor; only a full send buffer is waited for.
asio::awaitable<void> send_probe(udp::socket& s, const ip::address_v4& to, std::uint16_t port) {
  const auto bytes = asio::buffer(probe_bytes().data(), probe_bytes().size());
  const udp::endpoint ep(to, port);
  boost::system::error_code ec;
  s.send_to(bytes, ep, 0, ec);
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return;
  (void)co_await s.async_send_to(bytes, ep, use_nothrow);
}

std::optional<udp::socket> open_probe_socket(const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  udp::socket s(ex);
  s.open(udp::v4(), ec);
  if (!ec) s.bind(udp::endpoint(ip::address_v4::any(), 0), ec);
  if (ec) return std::nullopt;
  s.set_option(asio::socket_base::broadcast(true), ec);
  s.non_blocking(true, ec);
  return s;
}

std::optional<LanDiscoveryBeacon> read_beacon(std::span<const std::uint8_t> bytes) {
  auto r = read_lan_discovery_beacon(bytes);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string endpoint_text(const ip::address& a, std::uint16_t port) {
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(port);
  return a.to_string() + ":" + std::to_string(port);
}

std::string write_beacon(const LanDiscoveryBeacon& beacon) {
  std::string out;
  tavo::json::write_record_text(out, beacon);
  return out;
}

}  // namespace

Result<LanDiscoveryBeacon> read_lan_discovery_beacon(std::span<const std::uint8_t> datagram) {
  return tavo::json::read_json<LanDiscoveryBeacon>(
      std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()),
      tavo::json::ReadOptions{.validate_utf8 = true});
}

asio::awaitable<std::vector<DiscoveredPeer>> scan_lan_peers(std::uint64_t timeout_ms,
                                                            std::uint16_t port) {
  const std::uint16_t first = port == 0 ? kDiscoveryPort : port;
  auto sock = open_probe_socket(co_await asio::this_coro::executor);
  if (!sock) co_return std::vector<DiscoveredPeer>{};
  const auto broadcasts = subnet_broadcasts(net::detect_local_lan_ips());
  for (const std::uint16_t q : {first, next_port(first)}) {
    co_await send_probe(*sock, ip::address_v4::loopback(), q);
    co_await send_probe(*sock, ip::address_v4::broadcast(), q);
    for (const auto& b : broadcasts) co_await send_probe(*sock, b, q);
  }

  auto deadline = Clock::now() + std::chrono::milliseconds(std::clamp<std::uint64_t>(timeout_ms, 80, 3000));
  bool shortened = false;
  int failures = 0;
  std::vector<DiscoveredPeer> held;
  std::array<std::uint8_t, kReplyBuffer> buf{};
  for (;;) {
    const net::UdpReceive r = co_await net::receive_until(*sock, buf, deadline);
    if (r.status == net::UdpReceive::Status::timed_out) break;
    if (r.status == net::UdpReceive::Status::failed) {
      if (++failures == kMaxReceiveFailures) break;
      continue;
    }
    auto beacon = read_beacon(std::span(buf).first(r.size));
    if (!beacon) continue;
    if (!shortened) {
      shortened = true;
      deadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(120));
    }
    std::string addr = endpoint_text(r.from.address(), r.from.port());
    auto it = std::find_if(held.begin(), held.end(),
                           [&](const DiscoveredPeer& p) { return p.beacon.host_id == beacon->host_id; });
    if (it == held.end()) {
      held.push_back({std::move(addr), std::move(*beacon)});
    } else if (it->addr.starts_with("127.")) {
      *it = {std::move(addr), std::move(*beacon)};  // a LAN answer beats a loopback one
    }
  }
  std::stable_sort(held.begin(), held.end(), [](const DiscoveredPeer& a, const DiscoveredPeer& b) {
    return a.beacon.host_name < b.beacon.host_name;
  });
  co_return held;
}

asio::awaitable<std::optional<std::string>> probe_lan_peer_instant(
    std::string host_id, std::vector<std::string> candidates, std::uint64_t timeout_ms,
    std::shared_ptr<const net::LocalInterfaces> interfaces) {
  using namespace asio::experimental::awaitable_operators;
  const std::string wanted(trim_white_space(host_id));
  if (wanted.empty()) co_return std::nullopt;
  const auto ex = co_await asio::this_coro::executor;
  auto main = open_probe_socket(ex);
  if (!main) co_return std::nullopt;

  std::optional<ip::address_v4> anchor;
  std::vector<ip::address_v4> direct;  // candidates worth a unicast probe
  for (const auto& c : candidates) {
    const auto ep = net::parse_socket_addr(c);
    if (!ep || !ep->address().is_v4()) continue;
    const auto a = ep->address().to_v4();
    if (!anchor && net::is_private_ipv4(a)) anchor = a;
    if (net::is_private_ipv4(a) || in_ipv4_prefix(a.to_uint(), 0x7F000000, 8)) direct.push_back(a);
  }
  // One read of the interfaces serves the bind and the broadcasts.
  if (!interfaces) interfaces = std::make_shared<const net::LocalInterfaces>(net::read_local_interfaces());
  auto physical = bind_physical_lan_probe_udp(ex, anchor, *interfaces);
  const auto broadcasts = subnet_broadcasts(interfaces->lan_ips);

  const auto both = [&](const ip::address_v4& to, std::uint16_t q) -> asio::awaitable<void> {
    if (physical) co_await send_probe(*physical, to, q);
    co_await send_probe(*main, to, q);
  };
  for (const std::uint16_t q : {kDiscoveryPort, next_port(kDiscoveryPort)}) {
    co_await send_probe(*main, ip::address_v4::loopback(), q);
    for (const auto& a : direct) co_await both(a, q);
    for (const auto& b : broadcasts) co_await both(b, q);
    co_await send_probe(*main, ip::address_v4::broadcast(), q);
  }

  const auto deadline = Clock::now() + std::chrono::milliseconds(std::clamp<std::uint64_t>(timeout_ms, 20, 600));
  std::array<std::uint8_t, kReplyBuffer> buf{};
  std::minstd_rand pick(std::random_device{}());
  asio::steady_timer timer(ex, deadline);
  int failures = 0;
  for (;;) {
    // Whichever socket holds a datagram is read; with both ready, in random order.
    std::array<udp::socket*, 2> order{&*main, physical ? &*physical : nullptr};
    if (order[1] != nullptr && (pick() & 1) != 0) std::swap(order[0], order[1]);
    bool got_any = false;
    for (udp::socket* s : order) {
      if (s == nullptr) continue;
      const net::UdpReceive r = net::receive_now(*s, buf);
      if (r.status == net::UdpReceive::Status::failed) ++failures;
      if (r.status != net::UdpReceive::Status::datagram) continue;
      got_any = true;
      const auto beacon = read_beacon(std::span(buf).first(r.size));
      if (!beacon || trim_white_space(beacon->host_id) != wanted || beacon->trp_port == 0) continue;
      ip::address from = r.from.address();
      if (from.is_loopback() && anchor) from = *anchor;
      co_return endpoint_text(from, beacon->trp_port);
    }
    if (got_any) continue;
    if (Clock::now() >= deadline || failures >= kMaxReceiveFailures) co_return std::nullopt;
    if (physical) {
      (void)co_await (main->async_wait(udp::socket::wait_read, use_nothrow) ||
                      physical->async_wait(udp::socket::wait_read, use_nothrow) ||
                      timer.async_wait(use_nothrow));
    } else {
      (void)co_await (main->async_wait(udp::socket::wait_read, use_nothrow) || timer.async_wait(use_nothrow));
    }
  }
}

// The answer goes back to the probe's source, so a source that names more than one host
// (a broadcast or network address) would turn one probe into an answer to the whole link.
bool is_discovery_source_admitted(const ip::address_v4& source, std::optional<std::uint32_t> receiving_if,
                                  const net::IfaceSnapshot& snap) {
  const std::uint32_t a = source.to_uint();
  if (in_ipv4_prefix(a, 0x7F000000, 8)) return a != 0x7FFFFFFF;
  // The private and link-local ranges already leave out 0.0.0.0, 255.255.255.255 and multicast.
  if (!net::is_private_ipv4(source) && !in_ipv4_prefix(a, 0xA9FE0000, 16)) return false;
  // One of our own addresses: the probe came over loopback and the answer goes back there.
  if (std::any_of(snap.entries.begin(), snap.entries.end(),
                  [&](const net::UnixIpv4IfaceEntry& e) { return e.addr == source; })) {
    return true;
  }
  bool on_link = false;
  for (const auto& e : snap.entries) {
    const std::uint32_t mask = e.netmask.to_uint();
    if (((e.addr.to_uint() ^ a) & mask) != 0) continue;
    // Any interface's broadcast address counts: the answer leaves by the route to the
    // source, not necessarily by the interface the probe came in on. A /31 or /32 has no
    // broadcast address: each of its addresses is a host.
    const std::uint32_t host = a & ~mask;
    if (~mask > 1 && (host == ~mask || host == 0)) return false;
    if (!receiving_if || e.if_index == receiving_if) on_link = true;
  }
  return on_link;
}

bool ProbeRateLimiter::take(Bucket& b, double burst, double rate, Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - b.at).count();
  if (elapsed > 0) b.tokens = std::min(burst, b.tokens + elapsed * rate);
  b.at = std::max(b.at, now);
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

bool ProbeRateLimiter::admit(const ip::address_v4& source, Clock::time_point now) {
  if (!total_started_) {
    total_ = {kBurstTotal, now};
    total_started_ = true;
  }
  auto it = per_source_.find(source.to_uint());
  if (it == per_source_.end()) {
    if (per_source_.size() >= kMaxSources) {
      per_source_.erase(std::min_element(per_source_.begin(), per_source_.end(), [](const auto& x, const auto& y) {
        return x.second.at < y.second.at;
      }));
    }
    it = per_source_.emplace(source.to_uint(), Bucket{kBurstPerSource, now}).first;
  }
  Bucket& mine = it->second;
  // Check the source first so that one noisy source cannot drain the shared bucket.
  if (!take(mine, kBurstPerSource, kRatePerSource, now)) return false;
  if (!take(total_, kBurstTotal, kRateTotal, now)) {
    mine.tokens += 1;
    return false;
  }
  return true;
}

namespace {

// Runs on its own strand: the waker and the socket are touched there only.
asio::awaitable<void> responder_loop(std::uint16_t port, BeaconProvider provider,
                                     std::shared_ptr<WatchFlag> stop,
                                     std::function<void(std::uint16_t)> on_bound) {
  using namespace asio::experimental::awaitable_operators;
  const auto strand = co_await asio::this_coro::executor;
  auto sock = bind_reusable_lan_udp_listener(strand, port);
  if (!sock) {
    TAVO_LOG(log::Level::debug, "tavo::remote::discovery",
             "LAN discovery responder could not bind 0.0.0.0:" + std::to_string(port), {});
    co_return;
  }
  // Without it the source is checked against every interface's subnets.
  (void)net::report_arrival_interface(*sock);
  const auto waker = Waker::create(strand);
  const auto subscription = stop->subscribe(waker);
  if (on_bound) {
    boost::system::error_code ec;
    on_bound(sock->local_endpoint(ec).port());
  }
  ProbeRateLimiter limiter;
  std::optional<net::IfaceSnapshot> snap;
  Clock::time_point snap_at{};
  std::array<std::uint8_t, kProbeBuffer> buf{};
  const udp::endpoint broadcast(ip::address_v4::broadcast(), port);
  while (!stop->value()) {
    auto woke = co_await (sock->async_wait(udp::socket::wait_read, use_nothrow) ||
                          waker->wait_until(Clock::now() + kUnsolicitedBeaconAfter));
    if (stop->value()) break;
    if (woke.index() == 1) {
      if (!std::get<1>(woke)) {
        // Five seconds of silence: announce ourselves unasked.
        const std::string text = write_beacon(provider());
        (void)co_await sock->async_send_to(asio::buffer(text), broadcast, use_nothrow);
      }
      continue;
    }
    const net::UdpReceive r = net::receive_now(*sock, buf);
    if (r.status != net::UdpReceive::Status::datagram) continue;
    if (r.size < kDiscoveryProbe.size() ||
        !std::equal(kDiscoveryProbe.begin(), kDiscoveryProbe.end(), buf.begin())) {
      continue;
    }
    if (!r.from.address().is_v4()) continue;
    const auto source = r.from.address().to_v4();
    const auto now = Clock::now();
    // The interface list is read at most once a second, not once per probe.
    if (!snap || now - snap_at > std::chrono::seconds(1)) {
      snap = net::collect_unix_ipv4_ifaces_and_tun_state();
      snap_at = now;
    }
    if (!is_discovery_source_admitted(source, r.if_index, *snap) || !limiter.admit(source, now)) continue;
    const std::string text = write_beacon(provider());
    (void)co_await sock->async_send_to(asio::buffer(text), r.from, use_nothrow);
  }
  boost::system::error_code ec;
  sock->close(ec);
}

}  // namespace

asio::awaitable<void> serve_lan_discovery(std::uint16_t port, BeaconProvider provider,
                                          std::shared_ptr<WatchFlag> stop,
                                          std::function<void(std::uint16_t)> on_bound) {
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(
      strand, responder_loop(port, std::move(provider), std::move(stop), std::move(on_bound)),
      asio::use_awaitable);
}

void spawn_lan_discovery_responder(std::uint16_t port, BeaconProvider provider,
                                   std::shared_ptr<WatchFlag> stop) {
  spawn_detached("tavo-trp-discovery", serve_lan_discovery(port, std::move(provider), std::move(stop)));
}

}  // namespace tavo::remote::discovery
