// Batched UDP sends on loopback: every datagram arrives, whole and in order, whether the
// socket is connected or each message names its peer. A socket retired while others still
// hold it frees its port at once and keeps its descriptor number until the last holder.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "remote/udp/udp_io.hpp"

namespace tavo::remote::udp {
namespace {

using namespace std::chrono_literals;

std::vector<std::vector<std::uint8_t>> numbered(std::size_t count) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < count; ++i) {
    // Sizes vary from 1 byte to a full fragment, so a datagram cannot borrow its neighbour's.
    std::vector<std::uint8_t> d(1 + (i * 37) % 1400, static_cast<std::uint8_t>(i));
    d[0] = static_cast<std::uint8_t>(i);
    out.push_back(std::move(d));
  }
  return out;
}

TEST(UdpBatchSend, EveryDatagramArrivesWholeAndInOrder) {
  auto rt = Runtime::create(1);
  ASSERT_TRUE(rt);
  Runtime& runtime = **rt;
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected socket" : "peer named per message");
    UdpSocket rx(runtime.executor(), UdpEndpoint(asio::ip::address_v4::loopback(), 0));
    UdpSocket tx(runtime.executor(), UdpEndpoint(asio::ip::address_v4::loopback(), 0));
    tune_udp_socket_buffers(rx);
    const UdpEndpoint to = rx.local_endpoint();
    if (connected) tx.connect(to);
    const auto sent = numbered(150);  // more than one system call takes
    const auto ec = runtime.block_on(send_batch_waiting(tx, sent, connected ? nullptr : &to));
    ASSERT_FALSE(ec) << ec.message();

    RecvBatch batch;
    std::size_t got = 0;
    while (got < sent.size()) {
      boost::system::error_code wait_ec;
      ASSERT_TRUE(runtime.block_on(wait_readable(rx, 2s, wait_ec))) << "datagram " << got << " never came";
      const std::size_t n = batch.receive_now(rx, wait_ec);
      for (std::size_t i = 0; i < n; ++i, ++got) {
        const auto d = batch.datagram(i);
        ASSERT_EQ(std::vector<std::uint8_t>(d.begin(), d.end()), sent[got]) << "datagram " << got;
        EXPECT_EQ(batch.source(i), tx.local_endpoint());
      }
    }
  }
}

TEST(UdpBatchSend, ReportsWhatStoppedIt) {
  auto rt = Runtime::create(1);
  ASSERT_TRUE(rt);
  UdpSocket tx((*rt)->executor(), UdpEndpoint(asio::ip::address_v4::loopback(), 0));
  // Larger than any UDP datagram: the kernel refuses the second message, not the first.
  auto datagrams = numbered(3);
  datagrams[1].resize(70'000);
  const UdpEndpoint to(asio::ip::address_v4::loopback(), 9);
  boost::system::error_code ec;
  EXPECT_EQ(try_send_batch(tx, datagrams, &to, ec), 1U);
  EXPECT_EQ(ec, boost::system::errc::message_size);
}

TEST(RetiredSocket, FreesItsPortAtOnceAndItsNumberOnlyWithTheLastHolder) {
  auto rt = Runtime::create(1);
  ASSERT_TRUE(rt);
  Runtime& runtime = **rt;
  auto held = std::make_shared<UdpSocket>(runtime.executor(), UdpEndpoint(asio::ip::address_v4::loopback(), 0));
  const UdpEndpoint port = held->local_endpoint();
  // The number a sender on another thread has read just before the socket is retired.
  const int number = held->native_handle();
  // The receive loop's wait, on the runtime's one thread (where the retiring runs too).
  std::future<bool> readable = asio::co_spawn(
      runtime.executor(),
      [&socket = *held]() -> asio::awaitable<bool> {
        boost::system::error_code ec;
        co_return co_await wait_readable(socket, 20s, ec);
      },
      asio::use_future);
  asio::post(runtime.executor(), asio::use_future([&socket = *held] { retire_shared_socket(socket); })).get();
  ASSERT_EQ(readable.wait_for(5s), std::future_status::ready) << "the wait was not cancelled";
  EXPECT_FALSE(readable.get());

  // A new socket takes the port at once, and not the number: neither a send on the retired
  // socket nor one on the number read before reaches it.
  UdpSocket successor(runtime.executor(), port);
  EXPECT_NE(successor.native_handle(), number);
  const std::vector<std::uint8_t> datagram{1, 2, 3};
  EXPECT_TRUE(try_send_to(*held, datagram, &port));
  EXPECT_LT(::sendto(number, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL, port.data(),
                     static_cast<socklen_t>(port.size())),
            0);
  RecvBatch batch;
  boost::system::error_code ec;
  EXPECT_EQ(batch.receive_now(successor, ec), 0U) << "a datagram of the retired socket arrived";  // loopback delivers within the send

  EXPECT_NE(::fcntl(number, F_GETFD), -1) << "the number was freed while a holder was left";
  held.reset();
  EXPECT_EQ(::fcntl(number, F_GETFD), -1) << "the last holder did not close the number";
}

}  // namespace
}  // namespace tavo::remote::udp
