// Batched UDP sends on loopback: every datagram arrives, whole and in order, whether the
// socket is connected or each message names its peer.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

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

}  // namespace
}  // namespace tavo::remote::udp
