#include "remote/net/udp_receive.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/use_nothrow.hpp"

namespace tavo::remote::net {

namespace asio = boost::asio;

UdpReceive receive_now(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer) {
  UdpReceive r;
  boost::system::error_code ec;
  r.size = socket.receive_from(asio::buffer(buffer.data(), buffer.size()), r.from, 0, ec);
  if (!ec) {
    r.status = UdpReceive::Status::datagram;
  } else if (ec == asio::error::would_block || ec == asio::error::try_again) {
    r.status = UdpReceive::Status::timed_out;
  } else {
    r.status = UdpReceive::Status::failed;
    r.error = ec;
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
