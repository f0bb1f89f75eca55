#include "remote/udp_fast/wan_discovery.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "proto/wire/le.hpp"
#include "remote/udp_fast/datagram.hpp"

namespace tavo::remote::udp_fast {
namespace le = proto::wire::le;
namespace asio = boost::asio;

// ---- Edge echo ----------------------------------------------------------------------

std::array<std::uint8_t, 36> build_edge_echo_request(std::uint64_t nonce, std::uint64_t echo_tag) {
  std::array<std::uint8_t, 36> d{};
  d[0] = kMagic0;
  d[1] = kMagic1;
  d[2] = kind::edge_echo_request;
  le::put64(&d[4], nonce);
  le::put64(&d[12], echo_tag);
  return d;
}

std::optional<std::array<std::uint8_t, 28>> build_edge_echo_response(std::span<const std::uint8_t> req,
                                                                     const UdpEndpoint& observed) {
  if (req.size() < 36 || !has_magic(req) || req[2] != kind::edge_echo_request) return std::nullopt;
  std::array<std::uint8_t, 28> d{};
  d[0] = kMagic0;
  d[1] = kMagic1;
  d[2] = kind::edge_echo_reply;
  d[3] = observed.address().is_v4() ? 1 : 2;
  std::copy(req.begin() + 4, req.begin() + 20, d.begin() + 4);
  le::put16(&d[20], observed.port());
  if (observed.address().is_v4()) {
    const auto b = observed.address().to_v4().to_bytes();
    for (int i = 0; i < 4; ++i) d[22 + i] = b[i] ^ kEdgeEchoMask[i];
  }
  return d;
}

std::optional<EdgeEchoReply> parse_edge_echo_response(std::span<const std::uint8_t> d,
                                                      std::uint64_t expected_nonce) {
  if (d.size() < 28 || !has_magic(d) || d[2] != kind::edge_echo_reply) return std::nullopt;
  if (le::u64(&d[4]) != expected_nonce) return std::nullopt;
  EdgeEchoReply r;
  r.echo_tag = le::u64(&d[12]);
  const std::uint16_t port = le::u16(&d[20]);
  if (d[3] == 1 && port != 0) {
    asio::ip::address_v4::bytes_type b{};
    for (int i = 0; i < 4; ++i) b[i] = d[22 + i] ^ kEdgeEchoMask[i];
    r.observed = UdpEndpoint(asio::ip::address_v4(b), port);
  }
  return r;
}

// ---- Discovery state ----------------------------------------------------------------

struct WanState::Waiter {
  explicit Waiter(asio::any_io_executor ex) : reply(ex, 1) {}
  StunTransactionId txid{};
  asio::experimental::concurrent_channel<void(boost::system::error_code, UdpEndpoint)> reply;
};

struct WanState::AsyncLock {
  explicit AsyncLock(asio::any_io_executor ex) : token(ex, 1) {
    (void)token.try_send(boost::system::error_code{});
  }
  asio::experimental::concurrent_channel<void(boost::system::error_code)> token;
};

WanState::WanState(asio::any_io_executor ex) : discovery_lock(std::make_unique<AsyncLock>(ex)) {}
WanState::~WanState() = default;

void WanState::on_stun_response(std::span<const std::uint8_t>) {}

}  // namespace tavo::remote::udp_fast
