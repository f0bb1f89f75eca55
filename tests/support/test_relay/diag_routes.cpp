/*
 * Turns diagnostic targets into statuses taken from the relay's options, and runs a UDP echo as
 * coroutines. start_udp_echo binds before it spawns anything, so a failure reaches the caller as
 * an exception. The receive loop then checks each datagram and spawns a separate coroutine for its
 * reply, so that one reply's delay does not hold up the next receive. The coroutines share one
 * Echo through a shared_ptr, which keeps the socket alive while one of them still runs.
 */
#include "support/test_relay/diag_routes.hpp"

#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/use_nothrow.hpp"

namespace tavo::test::relay_diag {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// The reply's layout, written here from the datagram format on its own (not with the
// product's builder), so that the product's reader meets an independent writer.
constexpr std::uint8_t kMagic0 = 0x54;  // "T"
constexpr std::uint8_t kMagic1 = 0x56;  // "V"
constexpr std::uint8_t kEchoRequest = 10;
constexpr std::uint8_t kEchoReply = 11;
constexpr std::size_t kRequestSize = 36;
constexpr std::array<std::uint8_t, 4> kEchoMask{0x5A, 0xC3, 0x3C, 0xA5};
// Replies waiting for their delay at once; further requests are dropped.
constexpr std::size_t kMaxPendingReplies = 256;

std::string_view phrase(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::optional<std::array<std::uint8_t, 28>> echo_reply(const std::uint8_t* d, std::size_t n, const udp::endpoint& from) {
  if (n < kRequestSize || d[0] != kMagic0 || d[1] != kMagic1 || d[2] != kEchoRequest) return std::nullopt;
  std::array<std::uint8_t, 28> r{};
  r[0] = kMagic0;
  r[1] = kMagic1;
  r[2] = kEchoReply;
  r[3] = from.address().is_v4() ? 1 : 2;
  for (std::size_t i = 4; i < 20; ++i) r[i] = d[i];
  r[20] = static_cast<std::uint8_t>(from.port() & 0xFF);
  r[21] = static_cast<std::uint8_t>(from.port() >> 8);
  if (from.address().is_v4()) {
    const auto octets = from.address().to_v4().to_bytes();
    for (std::size_t i = 0; i < 4; ++i) r[22 + i] = octets[i] ^ kEchoMask[i];
  }
  return r;
}

struct Echo {
  explicit Echo(asio::any_io_executor ex) : socket(ex) {}
  udp::socket socket;
  std::size_t pending = 0;  // on the socket's executor only (one thread: a strand)
};

// Takes its arguments by value because the receive loop reuses its buffer and endpoint during the
// delay. The slot in `pending` is given back after the send, whatever its result.
asio::awaitable<void> reply_later(std::shared_ptr<Echo> echo, std::array<std::uint8_t, 28> reply, udp::endpoint to,
                                  std::chrono::milliseconds delay) {
  asio::steady_timer timer(echo->socket.get_executor(), delay);
  co_await timer.async_wait(use_nothrow);
  co_await echo->socket.async_send_to(asio::buffer(reply), to, use_nothrow);
  --echo->pending;
}

asio::awaitable<void> serve(std::shared_ptr<Echo> echo, std::chrono::milliseconds delay) {
  std::array<std::uint8_t, 2048> buf{};
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await echo->socket.async_receive_from(asio::buffer(buf), from, use_nothrow);
    // A cancelled receive ends the loop; after another error it goes on listening.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    const auto reply = echo_reply(buf.data(), n, from);
    if (!reply || echo->pending >= kMaxPendingReplies) continue;
    // Counted before the spawn, so the limit covers replies that have not started yet.
    ++echo->pending;
    asio::co_spawn(echo->socket.get_executor(), reply_later(echo, *reply, from, delay), asio::detached);
  }
}

}  // namespace

std::optional<DiagRoute> diag_route(const TestRelayOptions& options, std::string_view target) {
  // Without a '?' find gives npos and the whole target is the path; "/healthz?x=1" becomes
  // "/healthz".
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/v1/diag/ping") return DiagRoute{std::string(path), options.ping_status};
  if (path == "/healthz") return DiagRoute{std::string(path), options.healthz_status};
  return std::nullopt;
}

std::string diag_reply(unsigned status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(phrase(status)) +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

void start_udp_echo(asio::any_io_executor ex, const std::string& address, std::uint16_t port,
                    std::chrono::milliseconds delay) {
  // The strand serialises the loop and its replies even on a runtime with several threads, so
  // `pending` needs no lock.
  auto echo = std::make_shared<Echo>(asio::make_strand(ex));
  try {
    const udp::endpoint ep(asio::ip::make_address(address), port);
    echo->socket.open(ep.protocol());
    echo->socket.bind(ep);
  } catch (const std::exception& e) {
    // Covers an address that does not parse as well as a failed open or bind.
    throw std::runtime_error(std::string("test relay: cannot bind the UDP echo: ") + e.what());
  }
  asio::co_spawn(echo->socket.get_executor(), serve(echo, delay), asio::detached);
}

}  // namespace tavo::test::relay_diag
