#pragma once
// The host's public UDP endpoints as STUN servers see its fast-path socket (plus up to two
// predicted ones when the NAT hands out ports in a small stride), cached on the
// multiplexer; and the edge echo with which a relay node tells a requester where its
// datagram came from.
//
// Edge echo, little-endian, unsealed:
//   request (kind 10, 36 bytes)  "TV" 10 0 | u64 nonce | u64 echo tag | 16 zero bytes
//   reply   (kind 11, 28 bytes)  "TV" 11 family (1 IPv4, 2 IPv6) | request bytes 4..19 |
//                                u16 port | IPv4 octets XOR the echo mask | 2 zero bytes

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "base/waker.hpp"
#include "remote/udp/udp_io.hpp"

namespace tavo::remote::preflight {
class UdpPathCaches;
}

namespace tavo::remote::udp_fast {

class HostUdpMux;

inline constexpr std::array<std::uint8_t, 4> kEdgeEchoMask{0x5A, 0xC3, 0x3C, 0xA5};

std::array<std::uint8_t, 36> build_edge_echo_request(std::uint64_t nonce, std::uint64_t echo_tag);
/// Nothing unless `request` has 36 bytes or more, the magic and kind 10.
std::optional<std::array<std::uint8_t, 28>> build_edge_echo_response(std::span<const std::uint8_t> request,
                                                                     const udp::UdpEndpoint& observed);
struct EdgeEchoReply {
  std::uint64_t echo_tag = 0;
  std::optional<udp::UdpEndpoint> observed;  // IPv4 with a non-zero port only
};
/// Nothing unless 28 bytes or more, the magic, kind 11 and `expected_nonce`.
std::optional<EdgeEchoReply> parse_edge_echo_response(std::span<const std::uint8_t> datagram,
                                                      std::uint64_t expected_nonce);

using StunTransactionId = std::array<std::uint8_t, 12>;

/// The multiplexer's live public UDP endpoints ("udp://a.b.c.d:port"): what STUN servers
/// (the profile's first three) see of its IPv4 socket, plus up to two predicted ones when
/// the NAT hands out ports in a small stride. Empty when discovery is off or UDP is not
/// usable (the preflight of `paths`, whose server addresses it also uses). Cached: an
/// unforced call within 20 s (2 s when forced; 5 s for an empty list) gets the last list;
/// one discovery at a time per multiplexer. `timeout` bounds each server's answer
/// (55..250 ms).
boost::asio::awaitable<std::vector<std::string>> discover_live_wan_udp_addrs(
    std::shared_ptr<preflight::UdpPathCaches> paths, std::shared_ptr<HostUdpMux> mux,
    std::chrono::milliseconds timeout, bool force);
/// The same with the servers given (the profile's switches and the preflight left out).
boost::asio::awaitable<std::vector<std::string>> discover_live_wan_udp_addrs_with(
    std::shared_ptr<preflight::UdpPathCaches> paths, std::shared_ptr<HostUdpMux> mux,
    std::vector<std::string> stun_servers, std::chrono::milliseconds timeout, bool force);
/// The first routable IPv4 address of the multiplexer's cached list, when younger than
/// 180 s; never starts a discovery.
std::optional<boost::asio::ip::address_v4> cached_wan_ipv4(HostUdpMux& mux);

/// The endpoints of a discovery from what the servers saw, in completion order: routable
/// IPv4 with a port only, no duplicates, then the predicted ports.
std::vector<udp::UdpEndpoint> live_wan_endpoints(const std::vector<udp::UdpEndpoint>& observed);

/// The advertised form of each endpoint: "udp://a.b.c.d:port".
std::vector<std::string> wan_udp_addr_texts(const std::vector<udp::UdpEndpoint>& endpoints);

/// The discovery state a multiplexer carries: STUN transactions waiting for their answer
/// on its socket, the cached address list, and the lock that runs one discovery at a time.
struct WanState {
  static constexpr std::size_t kMaxPending = 32;
  struct Waiter;

  explicit WanState(boost::asio::any_io_executor ex);
  ~WanState();

  /// The receive loop's share: a STUN Binding success response for a waiting transaction
  /// completes it (once); anything else is dropped.
  void on_stun_response(std::span<const std::uint8_t> datagram);

  /// Registers a transaction (the oldest waiting one gives up when 32 are).
  std::shared_ptr<Waiter> expect(const StunTransactionId& txid, std::shared_ptr<Waker> waker);
  void forget(const std::shared_ptr<Waiter>& waiter);

  std::mutex pending_lock;
  std::vector<std::shared_ptr<Waiter>> pending;
  std::atomic<std::uint64_t> answers{0};
  std::mutex cache_lock;
  std::optional<std::pair<std::vector<udp::UdpEndpoint>, std::chrono::steady_clock::time_point>> cache;
  struct AsyncLock;
  std::unique_ptr<AsyncLock> discovery_lock;
};

}  // namespace tavo::remote::udp_fast
