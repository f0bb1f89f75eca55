#include "remote/udp_fast/relay_leg.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "proto/url/percent.hpp"
#include "proto/wire/le.hpp"
#include "remote/ws/connect_race.hpp"
#include "base/utf8.hpp"

namespace tavo::remote::udp_fast {
namespace le = proto::wire::le;
namespace asio = boost::asio;

namespace {

std::string_view trim(std::string_view s) { return trim_white_space(s); }

std::optional<UdpEndpoint> socket_addr(std::string_view text) {
  auto tcp = ws::parse_socket_addr(text);
  if (!tcp) return std::nullopt;
  return UdpEndpoint(tcp->address(), tcp->port());
}

// A u16 as Rust reads one: an optional "+", then decimal digits only.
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

std::optional<UdpEndpoint> resolve_udp_endpoint_addr(std::string_view endpoint, std::uint16_t port) {
  if (port == 0) return std::nullopt;
  std::string_view s = trim(endpoint);
  for (std::string_view scheme : {"ws://", "wss://", "udp://"}) {
    if (s.starts_with(scheme)) {
      s.remove_prefix(scheme.size());
      break;
    }
  }
  s = s.substr(0, s.find('/'));
  if (auto sa = socket_addr(s)) return UdpEndpoint(sa->address(), port);
  std::string_view host = s;
  if (s.starts_with('[')) {
    const std::size_t close = s.find(']');
    host = s.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else if (const std::size_t colon = s.rfind(':'); colon != std::string_view::npos) {
    host = s.substr(0, colon);
  }
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  if (!ec) return UdpEndpoint(ip, port);
  if (host.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const std::string name(host);
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  std::optional<UdpEndpoint> out;
  UdpEndpoint ep;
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
  d[0] = kMagic0;
  d[1] = kMagic1;
  d[2] = kind::relay_bind;
  d[3] = role;
  le::put64(&d[4], session_id);
  le::put64(&d[12], sequence);
  std::copy(mac.begin(), mac.end(), d.begin() + 20);
  return d;
}

Result<GeneratedUdpKey> generate_relay_udp_session_key(std::string_view sid) {
  GeneratedUdpKey g;
  g.session_id = derive_relay_udp_session_id(sid);
  le::put64(g.key.data(), g.session_id);
  TRY_VOID(random_bytes(std::span(g.key).subspan(8)));
  g.key_hex = hex_encode(g.key);
  return g;
}

}  // namespace tavo::remote::udp_fast
