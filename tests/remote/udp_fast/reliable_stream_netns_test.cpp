// The reliable stream between two network namespaces over a link that loses 5 % of the
// packets each way, delays them 50 ms and reorders them (10 ms of jitter).

#include <gtest/gtest.h>

#include "remote/udp_fast/mux.hpp"
#include "remote/udp_stream/acceptor.hpp"
#include "remote/udp_stream/udp_test_support.hpp"
#include "support/netns_link.hpp"

namespace tavo::remote::udp_stream {
namespace {

using namespace udp_test;
using namespace asio::experimental::awaitable_operators;
using test::NetnsLink;

class UdpStreamNetnsTest : public net::net_test::NetTest {};

TEST_F(UdpStreamNetnsTest, TenMegabytesArriveIntactOverALossyReorderingLink) {
  auto made = NetnsLink::create({std::chrono::milliseconds(50), std::chrono::milliseconds(10), 0.05});
  if (auto* why = std::get_if<std::string>(&made)) GTEST_SKIP() << *why;
  auto& link = *std::get<0>(made);
  RecordProperty("link", link.mode());

  udp_fast::HostUdpMux::Bound host;
  link.in_a([&] {
    auto b = udp_fast::HostUdpMux::bind_matching_with_streams(rt_->executor(), NetnsLink::address_a(), 0);
    ASSERT_TRUE(b) << b.error().message;
    host = std::move(*b);
  });
  ASSERT_TRUE(host.mux);
  std::shared_ptr<udp::UdpSocket> client_socket;
  link.in_b([&] {
    client_socket = std::make_shared<udp::UdpSocket>(rt_->executor(), UdpEndpoint(NetnsLink::address_b(), 0));
  });
  const UdpEndpoint host_addr(NetnsLink::address_a(), host.mux->local_port());
  // The connect picks up the socket made in the other namespace, as it picks up a punched one.
  const auto punched = std::make_shared<PunchedSockets>();
  punched->stash(host_addr, client_socket);

  const auto up = random_bytes_of(10 << 20, 11);
  const auto down = random_bytes_of(256 << 10, 12);
  auto result = run([](UdpEndpoint host_addr, std::shared_ptr<PunchedSockets> punched,
                       std::shared_ptr<AcceptedStreams> accepted,
                       const std::vector<std::uint8_t>& up, const std::vector<std::uint8_t>& down)
                        -> asio::awaitable<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> {
    auto client = co_await connect_udp_reliable_stream(host_addr, std::chrono::milliseconds(1200), {}, std::move(punched));
    EXPECT_TRUE(client) << net::net_test::error_of(client);
    if (!client) co_return std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>{};
    auto server = co_await accepted->receive();
    EXPECT_TRUE(server);
    if (!server) co_return std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>{};
    EXPECT_EQ(server->source.address(), NetnsLink::address_b());
    auto [w1, got_up, w2, got_down] = co_await (write_then_shutdown(**client, up) &&
                                                read_to_end(*server->stream, 11 << 20) &&
                                                write_then_shutdown(*server->stream, down) &&
                                                read_to_end(**client, 1 << 20));
    EXPECT_TRUE(w1) << w1.error().message;
    EXPECT_TRUE(w2) << w2.error().message;
    EXPECT_TRUE(got_up) << got_up.error().message;
    EXPECT_TRUE(got_down) << got_down.error().message;
    co_return std::make_pair(got_up.value_or(std::vector<std::uint8_t>{}),
                             got_down.value_or(std::vector<std::uint8_t>{}));
  }(host_addr, punched, host.streams, up, down));
  EXPECT_TRUE(result.first == up) << "upload differs, " << result.first.size() << " bytes";
  EXPECT_TRUE(result.second == down) << "download differs, " << result.second.size() << " bytes";
  host.mux->close();
}

}  // namespace
}  // namespace tavo::remote::udp_stream
