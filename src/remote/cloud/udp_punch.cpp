#include "remote/cloud/udp_punch.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "base/blocking_for.hpp"
#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/punch_candidates.hpp"
#include "remote/cloud/relay_admission.hpp"
#include "remote/net/connect_race.hpp"
#include "remote/net/local_ifaces.hpp"
#include "remote/net_profile/profile_store.hpp"
#include "remote/preflight/udp_path_caches.hpp"
#include "remote/udp/udp_io.hpp"
#include "remote/udp_stream/packets.hpp"
#include "remote/udp_stream/stream.hpp"

namespace tavo::remote::cloud {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using Addrs = std::vector<std::string>;

constexpr int kPunchTos = 0x88;
constexpr std::string_view kPunchUdpScheme = "udp://";

void allow_reuse(int fd) noexcept {
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
}

// A port the host may aim TCP simultaneous-open attempts at: taken from a socket bound for
// a moment; 0 when none could be had.
std::uint16_t sample_tcp_port(const asio::any_io_executor& ex) {
  ip::tcp::socket s(ex);
  boost::system::error_code ec;
  s.open(ip::tcp::v4(), ec);
  if (ec) return 0;
  allow_reuse(s.native_handle());
  s.bind(ip::tcp::endpoint(ip::address_v4::any(), 0), ec);
  if (ec) return 0;
  const auto local = s.local_endpoint(ec);
  return ec ? 0 : local.port();
}

// The socket whose NAT mapping is advertised and that sends the probes; null when it cannot
// be had (the swap still goes ahead).
udp::SharedUdpSocket open_punch_socket(const asio::any_io_executor& ex) {
  auto s = std::make_shared<udp::UdpSocket>(ex);
  boost::system::error_code ec;
  s->open(ip::udp::v4(), ec);
  if (ec) return nullptr;
  allow_reuse(s->native_handle());
  udp::set_ipv4_tos(*s, kPunchTos);
  s->bind(udp::UdpEndpoint(ip::address_v4::any(), 0), ec);
  if (ec) return nullptr;
  udp::tune_udp_socket_buffers(*s);
  s->non_blocking(true, ec);
  if (ec) return nullptr;
  return s;
}

// This device's public mapping: that of the punch socket itself, else the shared probe's.
asio::awaitable<std::optional<udp::UdpEndpoint>> public_mapping(std::shared_ptr<preflight::UdpPathCaches> paths,
                                                                 udp::UdpSocket* punch, std::chrono::milliseconds limit) {
  if (punch == nullptr) co_return co_await preflight::discover_stun_mapped_addr(std::move(paths), limit, 0);
  const auto profile = net_profile::active_network_profile();
  if (!profile.enable_stun_discovery) co_return std::nullopt;
  // Cached since smart connect's own check; an uncached one blocks, so it runs off the
  // strand and may take no longer than the STUN wait itself.
  auto report = paths->preflight.cached();
  if (!report) report = co_await run_blocking_for([paths] { return paths->preflight.execute(); }, limit);
  if (!report || report->state != preflight::UdpPreflightState::Ready) co_return std::nullopt;
  co_return co_await preflight::discover_stun_on_udp_socket(std::move(paths), *punch, profile.stun_servers, limit);
}

void add_candidate_once(Addrs& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

std::string with_tcp_port(const ip::address& a, std::uint16_t port) {
  return udp::socket_addr_text(udp::UdpEndpoint(a, port));
}

Addrs controller_candidates(const std::optional<udp::UdpEndpoint>& mapped, std::uint16_t tcp_port, bool ipv6_lan,
                            const std::optional<std::string>& observed) {
  Addrs out;
  if (mapped) {
    const std::string text = udp::socket_addr_text(*mapped);
    out.push_back(std::string(kPunchUdpScheme) + text);
    out.push_back(text);
  }
  if (tcp_port == 0) return out;
  if (mapped) add_candidate_once(out, with_tcp_port(mapped->address(), tcp_port));
  if (ipv6_lan) {
    for (const auto& a : net::detect_local_lan_ips()) {
      if (a.is_v6()) add_candidate_once(out, with_tcp_port(a, tcp_port));
    }
  }
  if (observed) {
    boost::system::error_code ec;
    const auto a = ip::make_address(trim_white_space(*observed), ec);
    if (!ec) add_candidate_once(out, with_tcp_port(a, tcp_port));
  }
  return out;
}

// A host address the probe goes to: "udp://" exactly, then an IPv4 socket address with a port.
std::optional<udp::UdpEndpoint> probe_target(std::string_view text) {
  if (text.size() < kPunchUdpScheme.size() || !text.starts_with(kPunchUdpScheme)) return std::nullopt;
  const auto parsed = net::parse_socket_addr(text.substr(kPunchUdpScheme.size()));
  if (!parsed || !parsed->address().is_v4() || parsed->port() == 0) return std::nullopt;
  return udp::UdpEndpoint(parsed->address(), parsed->port());
}

// One probe to each qualifying address; the socket is left in `stash` for the reliable
// stream's connect to the first of them.
void punch_towards(const udp::SharedUdpSocket& punch, const Addrs& host_addrs, udp_stream::PunchedSockets* stash) {
  std::uint64_t connection_id = 0;
  if (auto random = random_array<8>()) std::memcpy(&connection_id, random->data(), sizeof connection_id);
  const auto probe = udp_stream::build_hole_punch_probe(connection_id);
  bool stashed = false;
  for (const auto& text : host_addrs) {
    const auto peer = probe_target(text);
    if (!peer) continue;
    (void)udp::try_send_to(*punch, probe, &*peer);
    if (!stashed && stash != nullptr) {
      stash->stash(*peer, punch);
      stashed = true;
    }
  }
}

}  // namespace

asio::awaitable<Addrs> prepare_udp_punch_path(UdpPunchInputs in) {
  if (!in.caches || !in.cloud_client || !in.access_token || trim_white_space(*in.access_token).empty()) {
    co_return Addrs{};
  }
  // The stashed socket outlives this call: it belongs to the runtime, not to the caller's
  // context, which may be a short-lived one.
  Runtime* rt = Runtime::current();
  const asio::any_io_executor ex = rt != nullptr ? rt->executor() : co_await asio::this_coro::executor;
  const std::uint16_t tcp_port = sample_tcp_port(ex);
  const udp::SharedUdpSocket punch = open_punch_socket(ex);
  const auto mapped = co_await public_mapping(in.caches->udp_paths, punch.get(), std::min(in.stun_budget, in.stun_cap));
  Addrs candidates = controller_candidates(mapped, tcp_port, in.ipv6_lan, in.cloud_client->cached_whoami_nonblocking());

  auto answered = co_await with_timeout(
      request_punch_hole_addrs(*in.caches, *in.cloud_client, *in.access_token, in.controller_device_id,
                               in.target_device_id, std::move(candidates), in.request_timings),
      in.request_limit, std::string("punch request timed out"));
  if (!answered) co_return Addrs{};
  // The host's addresses came through the cloud from another device: only those worth
  // punching towards are probed and handed on.
  Addrs host_addrs = sanitize_punch_hole_candidates(*answered, is_local_development_cloud(in.cloud_client->base_url()));
  if (punch) punch_towards(punch, host_addrs, in.punched.get());
  co_return host_addrs;
}

}  // namespace tavo::remote::cloud
