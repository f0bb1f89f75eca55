#pragma once
// UDP socket plumbing shared by the fast path and the reliable stream.
//
// One task receives on a socket (through the runtime); any number of tasks send on it.
// Sends go straight to the kernel, non-blocking, on the native handle: that is safe from
// any thread, needs no strand hop per datagram and never parks a sender.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace tavo::remote::udp {

namespace asio = boost::asio;
using UdpSocket = asio::ip::udp::socket;
using UdpEndpoint = asio::ip::udp::endpoint;
using SharedUdpSocket = std::shared_ptr<UdpSocket>;

inline constexpr int kUdpBufferBytes = 4 * 1024 * 1024;
inline constexpr int kFastPathTos = 0x88;  // DSCP AF41

/// Send buffer, receive buffer, then (IPv4) the type-of-service byte; each failure is
/// ignored and the next option still set.
void tune_udp_socket_buffers(UdpSocket& socket) noexcept;
void set_ipv4_tos(UdpSocket& socket, int tos) noexcept;

/// One non-blocking send to `to` (or on the connected socket when `to` is null). Returns
/// the error, `would_block` included.
boost::system::error_code try_send_to(UdpSocket& socket, std::span<const std::uint8_t> datagram,
                                      const UdpEndpoint* to) noexcept;

/// A send that waits when the socket buffer is full: tries at once, then again every
/// millisecond while the kernel says "would block", for at most `limit`.
asio::awaitable<boost::system::error_code> send_to_waiting(
    UdpSocket& socket, std::span<const std::uint8_t> datagram, const UdpEndpoint* to,
    std::chrono::milliseconds limit = std::chrono::milliseconds(50));

/// How many datagrams the video path hands over per batch (between two looks at the clock).
inline constexpr std::size_t kSendBatch = 16;

/// Non-blocking sends of `datagrams` in order to `to` (or on the connected socket when
/// `to` is null), many per system call (sendmmsg). Returns how many the kernel took; the
/// error that stopped it (`would_block` included) goes to `ec`.
std::size_t try_send_batch(UdpSocket& socket, std::span<const std::vector<std::uint8_t>> datagrams,
                           const UdpEndpoint* to, boost::system::error_code& ec) noexcept;

/// The same, waiting like send_to_waiting while the socket buffer is full: at most `limit`
/// without progress. Returns the error that stopped it, or success once all were sent.
asio::awaitable<boost::system::error_code> send_batch_waiting(
    UdpSocket& socket, std::span<const std::vector<std::uint8_t>> datagrams, const UdpEndpoint* to,
    std::chrono::milliseconds limit = std::chrono::milliseconds(50));

/// Ends a socket that other tasks may still hold and send on, for all of them at once:
/// cancels its waits, then puts a descriptor that is no socket in its place, so its port
/// is free as soon as no system call is still inside it. From then on every send and
/// receive on it fails (none reaches whatever is opened next); its descriptor number stays
/// taken until the last holder's socket object is destroyed, which closes it. Call it where
/// the socket's waits run (its receive loop's strand); a wait begun after it never ends by
/// itself, so the loop must know it is to stop before it waits again. Without a spare
/// descriptor the socket is shut down instead, and its port is free only with the last holder.
void retire_shared_socket(UdpSocket& socket) noexcept;

/// "a.b.c.d:port" or "[v6]:port".
std::string socket_addr_text(const UdpEndpoint& ep);

/// Whether two addresses are equal in every part (family, address, port, IPv6 scope).
bool same_socket_addr(const UdpEndpoint& a, const UdpEndpoint& b) noexcept;

/// Up to 32 datagrams per system call (recvmmsg), each cut to 2048 bytes, with their
/// sources. Owns its buffers; reused for every batch.
class RecvBatch {
 public:
  static constexpr std::size_t kSlots = 32;
  static constexpr std::size_t kSlotBytes = 2048;

  RecvBatch();
  ~RecvBatch();
  RecvBatch(const RecvBatch&) = delete;
  RecvBatch& operator=(const RecvBatch&) = delete;

  /// Takes what is ready now, without waiting (at most `max` datagrams). Returns the
  /// count (0 when nothing is ready) or the error of the call.
  std::size_t receive_now(UdpSocket& socket, boost::system::error_code& ec, std::size_t max = kSlots);

  std::span<std::uint8_t> datagram(std::size_t i);
  const UdpEndpoint& source(std::size_t i) const { return sources_[i]; }

 private:
  struct Native;
  std::unique_ptr<Native> native_;
  std::vector<std::uint8_t> buffers_;
  std::array<UdpEndpoint, kSlots> sources_;
  std::array<std::size_t, kSlots> lengths_{};
};

/// Waits until the socket is readable, for at most `limit`. False on time-out or error
/// (the error, if any, in `ec`).
asio::awaitable<bool> wait_readable(UdpSocket& socket, std::chrono::steady_clock::duration limit,
                                    boost::system::error_code& ec);

}  // namespace tavo::remote::udp
