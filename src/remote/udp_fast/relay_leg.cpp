#include "remote/udp_fast/relay_leg.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking_for.hpp"
#include "base/crypto.hpp"
#include "proto/cloud/relay_substream.hpp"
#include "remote/net/local_ifaces.hpp"
#include "remote/udp_fast/mux.hpp"
#include "remote/portmap/nat_pmp.hpp"
#include "remote/udp_stream/packets.hpp"
#include "remote/net/address_class.hpp"
#include "remote/net/relay_meter.hpp"
#include "base/hex.hpp"
#include "proto/url/percent.hpp"
#include "proto/wire/le.hpp"
#include "remote/net/connect_race.hpp"
#include "base/utf8.hpp"
#include "base/use_nothrow.hpp"

namespace tavo::remote::udp_fast {
namespace le = proto::wire::le;
namespace asio = boost::asio;

namespace {

std::string_view trim(std::string_view s) { return trim_white_space(s); }

std::optional<udp::UdpEndpoint> socket_addr(std::string_view text) {
  auto tcp = net::parse_socket_addr(text);
  if (!tcp) return std::nullopt;
  return udp::UdpEndpoint(tcp->address(), tcp->port());
}

// A port number: an optional "+", then decimal digits only, at most 65535 (no sign, no
// white space, no other base).
std::optional<std::uint16_t> parse_u16(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::optional<RelayWsInfo> parse_relay_ws_info(std::string_view url) {
  url = trim(url);
  std::uint16_t port = 17690;
  if (url.starts_with("wss://")) {
    url.remove_prefix(6);
    port = 443;
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
    port = 80;
  }
  const std::size_t slash = url.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view authority = url.substr(0, slash);
  if (auto sa = socket_addr(authority)) {
    port = sa->port();
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (auto p = parse_u16(authority.substr(colon + 1))) port = *p;
  }
  std::string_view rest = url.substr(slash + 1);
  const std::size_t q = rest.find('?');
  const std::string_view path = rest.substr(0, q);
  if (path.size() < 9 || !path.starts_with("v1/relay/")) return std::nullopt;
  RelayWsInfo info;
  info.sid = std::string(trim(path.substr(9)));
  if (info.sid.empty()) return std::nullopt;
  info.port = port;
  if (q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    while (true) {
      const std::size_t amp = query.find('&');
      const std::string_view part = query.substr(0, amp);
      const std::size_t eq = part.find('=');
      if (trim(part.substr(0, eq)) == "token") {
        info.token = proto::url::percent_decode(
            eq == std::string_view::npos ? std::string_view{} : trim(part.substr(eq + 1)));
        break;
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  return info;
}

namespace {

// The host part of an endpoint text: scheme, path and port taken off, brackets of an IPv6
// literal too.
std::string_view endpoint_host(std::string_view endpoint) {
  std::string_view s = trim(endpoint);
  for (std::string_view scheme : {"ws://", "wss://", "udp://"}) {
    if (s.starts_with(scheme)) {
      s.remove_prefix(scheme.size());
      break;
    }
  }
  s = s.substr(0, s.find('/'));
  if (s.starts_with('[')) {
    const std::size_t close = s.find(']');
    return s.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  }
  if (const std::size_t colon = s.rfind(':'); colon != std::string_view::npos) return s.substr(0, colon);
  return s;
}

}  // namespace

std::optional<udp::UdpEndpoint> literal_udp_endpoint_addr(std::string_view endpoint, std::uint16_t port) {
  if (port == 0) return std::nullopt;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(std::string(endpoint_host(endpoint)), ec);
  if (ec) return std::nullopt;
  return udp::UdpEndpoint(ip, port);
}

std::optional<udp::UdpEndpoint> resolve_udp_endpoint_addr(std::string_view endpoint, std::uint16_t port) {
  if (port == 0) return std::nullopt;
  if (auto literal = literal_udp_endpoint_addr(endpoint, port)) return literal;
  const std::string name(endpoint_host(endpoint));
  if (name.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  std::optional<udp::UdpEndpoint> out;
  udp::UdpEndpoint ep;
  if (res->ai_addrlen <= ep.capacity()) {
    std::memcpy(ep.data(), res->ai_addr, res->ai_addrlen);
    ep.resize(res->ai_addrlen);
    ep.port(port);
    out = ep;
  }
  ::freeaddrinfo(res);
  return out;
}

std::uint64_t derive_relay_udp_session_id(std::string_view sid) {
  Sha256 h;
  h.update(kRelayIdLabel);
  h.update(trim(sid));
  const auto d = h.finish();
  return le::u64(d.data());
}

RelayBindMac derive_relay_udp_bind_mac(bool is_host, std::string_view sid, std::string_view token) {
  Sha256 h;
  h.update(kRelayBindLabel);
  h.update(is_host ? std::string_view("host") : std::string_view("controller"));
  h.update(":");
  h.update(trim(sid));
  h.update(":");
  h.update(trim(token));
  const auto d = h.finish();
  RelayBindMac mac{};
  std::copy_n(d.begin(), mac.size(), mac.begin());
  return mac;
}

std::array<std::uint8_t, 36> build_relay_bind_datagram(std::uint8_t role, std::uint64_t session_id,
                                                       std::uint64_t sequence, const RelayBindMac& mac) {
  std::array<std::uint8_t, 36> d{};
  d[0] = udp::kMagic0;
  d[1] = udp::kMagic1;
  d[2] = udp::kind::relay_bind;
  d[3] = role;
  le::put64(&d[4], session_id);
  le::put64(&d[12], sequence);
  std::copy(mac.begin(), mac.end(), d.begin() + 20);
  return d;
}

Result<udp::GeneratedUdpKey> generate_relay_udp_session_key(std::string_view sid) {
  udp::GeneratedUdpKey g;
  g.session_id = derive_relay_udp_session_id(sid);
  le::put64(g.key.data(), g.session_id);
  TRY_VOID(random_bytes(std::span(g.key).subspan(8)));
  g.key_hex = hex_encode(g.key);
  return g;
}

// ---- Hole punching ------------------------------------------------------------------------

std::vector<udp::UdpEndpoint> build_punch_targets(const std::vector<std::string>& texts) {
  std::vector<udp::UdpEndpoint> out;
  const auto listed = [&](const udp::UdpEndpoint& e) {
    return std::any_of(out.begin(), out.end(), [&](const udp::UdpEndpoint& o) { return udp::same_socket_addr(o, e); });
  };
  const std::size_t n = std::min<std::size_t>(texts.size(), 12);
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view t = trim(texts[i]);
    if (t.starts_with("udp://")) t.remove_prefix(6);
    auto ep = socket_addr(t);
    if (!ep || ep->port() == 0) continue;
    if (ep->address().is_v6()) {
      if (ep->address().to_v6().is_loopback() || listed(*ep)) continue;
      out.push_back(*ep);
      continue;
    }
    const auto v4 = ep->address().to_v4();
    if ((v4.to_uint() >> 24) == 127) continue;
    if (!listed(*ep)) out.push_back(*ep);
    if (!portmap::is_routable_wan_ipv4(v4)) continue;
    const int port = ep->port();
    const std::pair<int, bool> neighbours[] = {{port + 1, port >= 1023 && port <= 65534},
                                               {port - 1, port >= 1025},
                                               {port + 2, port >= 1022 && port <= 65533}};
    for (auto [p, ok] : neighbours) {
      if (!ok || out.size() > 23) continue;
      const udp::UdpEndpoint e(v4, static_cast<std::uint16_t>(p));
      if (!listed(e)) out.push_back(e);
    }
  }
  return out;
}

namespace {

void send_punch_round(const std::vector<udp::UdpEndpoint>& targets, udp::UdpSocket* v4, udp::UdpSocket* v6,
                      std::uint64_t connection_id) {
  const auto probe = udp_stream::build_hole_punch_probe(connection_id);
  for (const auto& t : targets) {
    udp::UdpSocket* s = t.address().is_v4() ? v4 : v6;
    if (s != nullptr) (void)udp::try_send_to(*s, probe, &t);
  }
}

// The rounds after the first, which the caller sent itself.
asio::awaitable<void> later_punch_rounds(std::vector<udp::UdpEndpoint> targets, udp::SharedUdpSocket v4,
                                         udp::SharedUdpSocket v6, std::uint64_t token) {
  asio::steady_timer timer(v4->get_executor());
  std::uint64_t round = 1;
  for (auto delay : {30, 75, 150, 280}) {
    timer.expires_after(std::chrono::milliseconds(delay));
    (void)co_await timer.async_wait(use_nothrow);
    send_punch_round(targets, v4.get(), v6.get(), token + round++);
  }
}

}  // namespace

void punch_towards_peer_addrs(const HostUdpMux& mux, const std::vector<std::string>& texts) {
  auto targets = build_punch_targets(texts);
  if (targets.empty()) return;
  std::uint64_t token = 0;
  if (!random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&token), sizeof token))) return;
  // The first round leaves before this returns, so the host's side is open before its
  // answer to the offer is sent; the task holds the sockets, not the multiplexer: the later
  // rounds go out even if that goes away.
  send_punch_round(targets, mux.socket().get(), mux.socket_v6().get(), token);
  asio::co_spawn(mux.socket()->get_executor(),
                 later_punch_rounds(std::move(targets), mux.socket(), mux.socket_v6(), token), asio::detached);
}

// ---- The host's relay leg --------------------------------------------------------------

namespace {

// A socket towards the relay: over the physical LAN interface that serves it, or (for a
// public relay while a tunnel is up) over the physical egress interface, else any.
udp::SharedUdpSocket open_relay_leg_socket(asio::any_io_executor ex, const udp::UdpEndpoint& relay) {
  auto sock = std::make_shared<udp::UdpSocket>(ex);
  boost::system::error_code ec;
  if (relay.address().is_v6()) {
    sock->open(asio::ip::udp::v6(), ec);
    if (!ec) sock->bind(udp::UdpEndpoint(asio::ip::address_v6::any(), 0), ec);
    return ec ? nullptr : sock;
  }
  const auto v4 = relay.address().to_v4();
  auto choice = net::find_local_physical_lan_bind_v4(v4);
  if (!choice && net::is_public_unicast_ipv4(v4)) choice = net::find_primary_physical_egress_v4_if_tun_active();
  if (choice) {
    sock->open(asio::ip::udp::v4(), ec);
    if (!ec) {
      net::bind_ipv4_socket_to_interface(sock->native_handle(), choice->if_index);
      sock->bind(udp::UdpEndpoint(choice->addr, 0), ec);
    }
    if (!ec) return sock;
    sock = std::make_shared<udp::UdpSocket>(ex);
    ec.clear();
  }
  sock->open(asio::ip::udp::v4(), ec);
  if (!ec) sock->bind(udp::UdpEndpoint(asio::ip::address_v4::any(), 0), ec);
  return ec ? nullptr : sock;
}

// The opening binds: four, about 0, 75, 275 and 725 ms after the start; none once the
// leg is gone.
asio::awaitable<void> opening_binds(std::weak_ptr<HostUdpMux> mux, udp::SharedUdpSocket socket, udp::UdpEndpoint relay,
                                    std::uint64_t session_id, RelayBindMac mac) {
  asio::steady_timer timer(socket->get_executor());
  std::uint64_t seq = kRelayLegFirstBind;
  for (auto delay : {0, 75, 200, 450}) {
    timer.expires_after(std::chrono::milliseconds(delay));
    (void)co_await timer.async_wait(use_nothrow);
    if (mux.expired()) co_return;
    (void)udp::try_send_to(*socket, build_relay_bind_datagram(kRelayRoleHost, session_id, seq++, mac), &relay);
  }
}

}  // namespace

std::shared_ptr<HostUdpMux> start_relay_leg_to(asio::any_io_executor ex, const RelayWsInfo& info,
                                               const udp::UdpEndpoint& relay_addr, const net::NetCaches& net_caches) {
  auto sock = open_relay_leg_socket(ex, relay_addr);
  if (!sock) return nullptr;
  udp::tune_udp_socket_buffers(*sock);
  boost::system::error_code ec;
  (void)sock->local_endpoint(ec);
  if (ec) return nullptr;
  RelayLegInfo relay;
  relay.relay_session_id = info.sid;
  relay.relay_addr = relay_addr;
  relay.bind_mac = derive_relay_udp_bind_mac(true, info.sid, info.token);
  relay.byte_meter = net_caches.relay_meters.lookup(proto::cloud::split_relay_substream_sid(info.sid).base, "host");
  const auto mac = relay.bind_mac;
  auto mux = HostUdpMux::start_relay_leg(sock, std::move(relay));
  asio::co_spawn(sock->get_executor(),
                 opening_binds(mux, sock, relay_addr, derive_relay_udp_session_id(info.sid), mac),
                 asio::detached);
  return mux;
}

asio::awaitable<std::shared_ptr<HostUdpMux>> connect_relay_outbound(asio::any_io_executor ex, std::string relay_ws_url,
                                                                    std::shared_ptr<net::NetCaches> net_caches) {
  if (!net_caches) co_return nullptr;
  auto info = parse_relay_ws_info(relay_ws_url);
  if (!info) co_return nullptr;
  auto relay_addr = co_await run_blocking_for(
      [url = relay_ws_url, port = info->port] { return resolve_udp_endpoint_addr(url, port); }, kUdpLookupLimit);
  if (!relay_addr || !*relay_addr) co_return nullptr;
  co_return start_relay_leg_to(std::move(ex), *info, **relay_addr, *net_caches);
}

}  // namespace tavo::remote::udp_fast
