#include "remote/net/udp_receive.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/use_nothrow.hpp"

namespace tavo::remote::net {

namespace asio = boost::asio;

bool report_arrival_interface(asio::ip::udp::socket& socket) {
  const int on = 1;
  return ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
}

UdpReceive receive_now(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer) {
  UdpReceive r;
  iovec io{buffer.data(), buffer.size()};
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr m{};
  m.msg_name = r.from.data();
  m.msg_namelen = static_cast<socklen_t>(r.from.capacity());
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(socket.native_handle(), &m, MSG_DONTWAIT);
  if (n < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      r.status = UdpReceive::Status::timed_out;
    } else {
      r.status = UdpReceive::Status::failed;
      r.error = boost::system::error_code(err, boost::system::system_category());
    }
    return r;
  }
  r.status = UdpReceive::Status::datagram;
  r.size = std::min(static_cast<std::size_t>(n), buffer.size());
  r.from.resize(m.msg_namelen);
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      r.if_index = static_cast<std::uint32_t>(info.ipi_ifindex);
    }
  }
  return r;
}

asio::awaitable<UdpReceive> receive_until(asio::ip::udp::socket& socket,
                                          std::span<std::uint8_t> buffer,
                                          std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    UdpReceive r = receive_now(socket, buffer);
    if (r.status != UdpReceive::Status::timed_out) co_return r;
    if (std::chrono::steady_clock::now() >= deadline) co_return r;
    timer.expires_at(deadline);
    auto woke = co_await (socket.async_wait(asio::socket_base::wait_read, use_nothrow) ||
                          timer.async_wait(use_nothrow));
    if (woke.index() == 0) {
      if (auto [ec] = std::get<0>(woke); ec && ec != asio::error::operation_aborted) {
        r.status = UdpReceive::Status::failed;
        r.error = ec;
        co_return r;
      }
    }
  }
}

}  // namespace tavo::remote::net
