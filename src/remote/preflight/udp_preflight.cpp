#include "remote/preflight/udp_preflight.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/unique_fd.hpp"
#include "remote/net/local_ifaces.hpp"
#include "remote/net/address_class.hpp"
#include "remote/net/socket_timeout.hpp"

namespace tavo::remote::preflight {
namespace {

namespace ip = boost::asio::ip;
using Clock = std::chrono::steady_clock;

constexpr auto kCacheFor = std::chrono::seconds(90);
constexpr auto kEchoWait = std::chrono::milliseconds(20);
// Only a route is chosen towards these; nothing is sent to them.
constexpr std::uint32_t kRouteProbeV4 = 0x01010101;  // 1.1.1.1
constexpr ip::address_v6::bytes_type kRouteProbeV6 = {0x26, 0x06, 0x47, 0x00, 0x47, 0x00, 0, 0,
                                                        0,    0,    0,    0,    0,    0,    0x11, 0x11};

sockaddr_in loopback_any_port() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool loopback_echo() {
  UniqueFd a(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  UniqueFd b(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!a.valid() || !b.valid()) return false;
  sockaddr_in addr = loopback_any_port();
  if (::bind(a.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  socklen_t len = sizeof addr;
  if (::getsockname(a.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  net::set_socket_timeout(a.get(), SO_RCVTIMEO, kEchoWait);
  sockaddr_in from = loopback_any_port();
  if (::bind(b.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return false;
  net::set_socket_timeout(b.get(), SO_SNDTIMEO, kEchoWait);
  static constexpr char kPing[4] = {'T', 'V', 'P', 'F'};
  if (::sendto(b.get(), kPing, 4, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 4) {
    return false;
  }
  char got[8];
  const ssize_t n = ::recv(a.get(), got, sizeof got, 0);
  return n == 4 && std::memcmp(got, kPing, 4) == 0;
}

bool has_route_v4() {
  const auto src = net::routed_source_address(ip::address_v4(kRouteProbeV4), 443);
  return src && src->is_v4() && !src->is_unspecified() && (src->to_v4().to_uint() >> 24) != 127;
}

bool has_route_v6() {
  const auto src = net::routed_source_address(ip::address_v6(kRouteProbeV6), 443);
  return src && src->is_v6() && !src->is_unspecified() && !src->is_loopback();
}

}  // namespace

bool UdpPreflightReport::allows_peer(const ip::udp::endpoint& peer) const {
  switch (state) {
    case UdpPreflightState::Ready: return true;
    case UdpPreflightState::Blocked: return false;
    case UdpPreflightState::LocalOnly: break;
  }
  const ip::address a = peer.address();
  if (a.is_v6()) return a.to_v6() == ip::address_v6::loopback();
  return (a.to_v4().to_uint() >> 24) == 127 || net::is_private_lan_ipv4(a.to_v4());
}

UdpPreflightReport run_udp_preflight_uncached() {
  const auto start = Clock::now();
  UdpPreflightReport r;
  if (loopback_echo()) {
    r.has_ipv4_route = has_route_v4();
    r.has_ipv6_route = has_route_v6();
    r.state = r.has_ipv4_route || r.has_ipv6_route ? UdpPreflightState::Ready
                                                   : UdpPreflightState::LocalOnly;
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  r.elapsed_us = us >= 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(us);
  return r;
}

std::optional<UdpPreflightReport> UdpPreflightCache::cached() const {
  std::shared_lock lock(lock_);
  if (kept_ && Clock::now() - kept_->at < kCacheFor) return kept_->report;
  return std::nullopt;
}

UdpPreflightReport UdpPreflightCache::execute() {
  if (auto report = cached()) return *report;
  UdpPreflightReport fresh = run_udp_preflight_uncached();
  std::unique_lock lock(lock_);
  kept_ = Kept{fresh, Clock::now()};
  return fresh;
}

void UdpPreflightCache::clear() {
  std::unique_lock lock(lock_);
  kept_.reset();
}

}  // namespace tavo::remote::preflight
