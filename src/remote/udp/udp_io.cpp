#include "remote/udp/udp_io.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/use_nothrow.hpp"

namespace tavo::remote::udp {
namespace {
bool would_block(const boost::system::error_code& ec) {
  return ec == boost::system::errc::resource_unavailable_try_again || ec == boost::system::errc::operation_would_block;
}
}  // namespace

void tune_udp_socket_buffers(UdpSocket& socket) noexcept {
  boost::system::error_code ec;
  socket.set_option(asio::socket_base::send_buffer_size(kUdpBufferBytes), ec);
  socket.set_option(asio::socket_base::receive_buffer_size(kUdpBufferBytes), ec);
  set_ipv4_tos(socket, kFastPathTos);
}

void set_ipv4_tos(UdpSocket& socket, int tos) noexcept {
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (!ec && !local.address().is_v4()) return;
  (void)::setsockopt(socket.native_handle(), IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
}

boost::system::error_code try_send_to(UdpSocket& socket, std::span<const std::uint8_t> datagram,
                                      const UdpEndpoint* to) noexcept {
  ssize_t n = 0;
  do {
    n = to != nullptr ? ::sendto(socket.native_handle(), datagram.data(), datagram.size(),
                                 MSG_DONTWAIT | MSG_NOSIGNAL, to->data(),
                                 static_cast<socklen_t>(to->size()))
                      : ::send(socket.native_handle(), datagram.data(), datagram.size(),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {errno, boost::system::system_category()};
  return {};
}

void retire_shared_socket(UdpSocket& socket) noexcept {
  if (!socket.is_open()) return;
  boost::system::error_code ec;
  socket.cancel(ec);
  // Closing the descriptor here would free its number while another thread may be about to
  // send on it: a datagram would then go to whatever socket or file gets the number next.
  // Replacing it keeps the number and drops the socket (the kernel frees the port once a
  // send still under way returns).
  const int fd = socket.native_handle();
  const int dead = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int replaced = -1;
  if (dead >= 0) {
    do {
      replaced = ::dup3(dead, fd, O_CLOEXEC);
    } while (replaced < 0 && (errno == EINTR || errno == EBUSY));
    ::close(dead);
  }
  if (replaced < 0) (void)::shutdown(fd, SHUT_RDWR);
}

asio::awaitable<boost::system::error_code> send_to_waiting(UdpSocket& socket,
                                                           std::span<const std::uint8_t> datagram,
                                                           const UdpEndpoint* to,
                                                           std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto ec = try_send_to(socket, datagram, to);
    if (!would_block(ec)) co_return ec;
    if (std::chrono::steady_clock::now() >= deadline) co_return ec;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    (void)co_await t.async_wait(use_nothrow);
  }
}

std::size_t try_send_batch(UdpSocket& socket, std::span<const std::vector<std::uint8_t>> datagrams,
                           const UdpEndpoint* to, boost::system::error_code& ec) noexcept {
  // The kernel takes at most UIO_MAXIOV (1024) messages per call; a burst is far smaller.
  constexpr std::size_t kPerCall = 64;
  std::array<mmsghdr, kPerCall> msgs{};
  std::array<iovec, kPerCall> iov{};
  ec.clear();
  std::size_t sent = 0;
  while (sent < datagrams.size()) {
    const std::size_t n = std::min(kPerCall, datagrams.size() - sent);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& d = datagrams[sent + i];
      iov[i] = {const_cast<std::uint8_t*>(d.data()), d.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (to != nullptr) {
        msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to->data());
        msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to->size());
      }
    }
    int got = 0;
    do {
      got = ::sendmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      ec = {errno, boost::system::system_category()};
      return sent;
    }
    // A short count means the next message failed: the next call reports why.
    sent += static_cast<std::size_t>(got);
  }
  return sent;
}

asio::awaitable<boost::system::error_code> send_batch_waiting(UdpSocket& socket,
                                                              std::span<const std::vector<std::uint8_t>> datagrams,
                                                              const UdpEndpoint* to,
                                                              std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t sent = try_send_batch(socket, datagrams, to, ec);
    datagrams = datagrams.subspan(sent);
    if (datagrams.empty()) co_return boost::system::error_code{};
    if (ec != boost::system::errc::resource_unavailable_try_again &&
        ec != boost::system::errc::operation_would_block) {
      co_return ec;
    }
    const auto now = std::chrono::steady_clock::now();
    if (sent > 0) deadline = now + limit;
    if (now >= deadline) co_return ec;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    (void)co_await t.async_wait(use_nothrow);
  }
}

std::string socket_addr_text(const UdpEndpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

bool same_socket_addr(const UdpEndpoint& a, const UdpEndpoint& b) noexcept {
  // On the raw socket addresses: this runs for every datagram the host receives.
  const sockaddr* x = a.data();
  const sockaddr* y = b.data();
  if (x->sa_family != y->sa_family) return false;
  if (x->sa_family == AF_INET) {
    const auto* p = reinterpret_cast<const sockaddr_in*>(x);
    const auto* q = reinterpret_cast<const sockaddr_in*>(y);
    return p->sin_port == q->sin_port && p->sin_addr.s_addr == q->sin_addr.s_addr;
  }
  const auto* p = reinterpret_cast<const sockaddr_in6*>(x);
  const auto* q = reinterpret_cast<const sockaddr_in6*>(y);
  return p->sin6_port == q->sin6_port && p->sin6_flowinfo == q->sin6_flowinfo &&
         p->sin6_scope_id == q->sin6_scope_id &&
         std::memcmp(&p->sin6_addr, &q->sin6_addr, sizeof p->sin6_addr) == 0;
}

struct RecvBatch::Native {
  std::array<mmsghdr, kSlots> msgs{};
  std::array<iovec, kSlots> iov{};
  std::array<sockaddr_storage, kSlots> addrs{};
};

RecvBatch::RecvBatch() : native_(std::make_unique<Native>()), buffers_(kSlots * kSlotBytes) {
  auto& n = *native_;
  for (std::size_t i = 0; i < kSlots; ++i) {
    n.iov[i] = {buffers_.data() + i * kSlotBytes, kSlotBytes};
    n.msgs[i].msg_hdr.msg_name = &n.addrs[i];
    n.msgs[i].msg_hdr.msg_iov = &n.iov[i];
    n.msgs[i].msg_hdr.msg_iovlen = 1;
  }
}
RecvBatch::~RecvBatch() = default;

std::span<std::uint8_t> RecvBatch::datagram(std::size_t i) {
  return {buffers_.data() + i * kSlotBytes, lengths_[i]};
}

std::size_t RecvBatch::receive_now(UdpSocket& socket, boost::system::error_code& ec, std::size_t max) {
  ec.clear();
  if (max > kSlots) max = kSlots;
  auto& n = *native_;
  for (std::size_t i = 0; i < max; ++i) {
    n.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    n.msgs[i].msg_len = 0;
  }
  int got = 0;
  do {
    got = ::recvmmsg(socket.native_handle(), n.msgs.data(), static_cast<unsigned>(max), MSG_DONTWAIT,
                     nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec = {errno, boost::system::system_category()};
    return 0;
  }
  for (int i = 0; i < got; ++i) {
    // A longer datagram is cut to the slot (MSG_TRUNC leaves msg_len at what was copied).
    lengths_[i] = std::min<std::size_t>(n.msgs[i].msg_len, kSlotBytes);
    UdpEndpoint& ep = sources_[i];
    const std::size_t len = std::min<std::size_t>(n.msgs[i].msg_hdr.msg_namelen, ep.capacity());
    std::memcpy(ep.data(), &n.addrs[i], len);
    ep.resize(len);
  }
  return static_cast<std::size_t>(got);
}

asio::awaitable<bool> wait_readable(UdpSocket& socket, std::chrono::steady_clock::duration limit,
                                    boost::system::error_code& ec) {
  using namespace asio::experimental::awaitable_operators;
  ec.clear();
  if (limit <= std::chrono::steady_clock::duration::zero()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (socket.async_wait(UdpSocket::wait_read, use_nothrow) ||
                     timer.async_wait(use_nothrow));
  if (r.index() != 0) co_return false;
  ec = std::get<0>(std::get<0>(r));
  co_return !ec;
}

}  // namespace tavo::remote::udp
