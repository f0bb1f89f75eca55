// The fast path offered by a real host server: a controller that connects over TCP or over
// the reliable UDP stream gets the UDP port and key in its welcome, and the host's
// multiplexer answers datagrams sealed with that key.

#include <gtest/gtest.h>

#include "base/async.hpp"
#include "remote/server/host_server_fixture.hpp"
#include "remote/udp/datagram.hpp"
#include "remote/udp_stream/stream.hpp"
#include "remote/udp_stream/udp_test_support.hpp"

namespace tavo::test {
namespace {

namespace evt = msg::evt;
namespace udp = remote::udp;
namespace udp_fast = remote::udp_fast;

const e2ee::ControllerIdentityKeypair& identity() {
  static const auto id = *e2ee::ControllerIdentityKeypair::generate_ephemeral();
  return id;
}

class HostServerUdp : public HostServerTest {
 protected:
  void SetUp() override {
    HostServerTest::SetUp();
    backend_->pin = "246810";
  }

  // Authenticates with the PIN and returns the welcome.
  asio::awaitable<std::optional<evt::Welcome>> welcome(ScriptedController& c) {
    HelloOptions o;
    o.identity = &identity();
    o.pin = "246810";
    if (!co_await c.send_request(c.hello(o), 1)) co_return std::nullopt;
    HostSaid said = co_await c.next_event();
    if (!said.as<evt::Welcome>()) co_return std::nullopt;
    co_return *said.as<evt::Welcome>();
  }
};

// The echo of a probe sealed with the welcome's key, as it comes back.
std::vector<std::uint8_t> probe_payload() { return {1, 2, 3, 4, 5, 6, 7, 8, 1}; }

TEST_F(HostServerUdp, StreamConnectionsShareTheirSocketWithTheFastPath) {
  ASSERT_TRUE(start());
  url_ = "udp://127.0.0.1:" + std::to_string(port_) + "/trp";
  run([&]() -> asio::awaitable<void> {
    auto c = co_await controller();
    CO_ASSERT_TRUE(c);
    EXPECT_EQ(c->conn().stream().kind(), remote::net::WsStreamKind::udp);
    auto w = co_await welcome(*c);
    CO_ASSERT_TRUE(w);
    EXPECT_EQ(w->udp_port, std::optional<std::uint16_t>(port_));
    CO_ASSERT_TRUE(w->udp_key_hex);
    auto key = udp::parse_udp_session_key(*w->udp_key_hex);
    CO_ASSERT_TRUE(key);
    auto cipher = *udp::TrpUdpCipher::create(key->key);

    auto transport = remote::udp_stream::shared_client_udp_of(c->conn().stream());
    CO_ASSERT_TRUE(transport);
    auto fast = transport->take_fast_rx();
    CO_ASSERT_TRUE(fast);
    EXPECT_FALSE(transport->take_fast_rx());
    const auto probe = *cipher->seal_datagram(udp::kind::probe, udp::kDirToHost, probe_payload());
    EXPECT_FALSE(udp::try_send_to(*transport->socket(), probe, nullptr));
    auto echo = co_await with_timeout(
        [](std::shared_ptr<udp::DatagramQueue> q) -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
          auto d = co_await q->receive();
          if (!d) co_return fail("queue ended");
          co_return std::move(*d);
        }(fast),
        5s, std::string("no echo"));
    CO_ASSERT_TRUE(echo);
    auto opened = cipher->open_datagram(udp::kDirToController, *echo);
    CO_ASSERT_TRUE(opened);
    EXPECT_EQ(opened->kind, udp::kind::probe_echo);
    EXPECT_EQ(opened->plaintext, probe_payload());
  });
}

TEST_F(HostServerUdp, TcpConnectionsAreOfferedTheHostPortAndEchoed) {
  ASSERT_TRUE(start());
  remote::udp_test::RawUdpPeer controller_udp;
  run([&]() -> asio::awaitable<void> {
    auto c = co_await controller();
    CO_ASSERT_TRUE(c);
    auto w = co_await welcome(*c);
    CO_ASSERT_TRUE(w);
    EXPECT_EQ(w->udp_port, std::optional<std::uint16_t>(port_));
    CO_ASSERT_TRUE(w->udp_key_hex);
    auto cipher = *udp::TrpUdpCipher::create(udp::parse_udp_session_key(*w->udp_key_hex)->key);
    controller_udp.send_to(*cipher->seal_datagram(udp::kind::probe, udp::kDirToHost, probe_payload()),
                           udp::UdpEndpoint(boost::asio::ip::address_v4::loopback(), port_));
    // While the session lives (the connection is still open): the host answers the probe.
    auto echo = controller_udp.recv();
    CO_ASSERT_TRUE(echo);
    auto opened = cipher->open_datagram(udp::kDirToController, echo->bytes);
    CO_ASSERT_TRUE(opened);
    EXPECT_EQ(opened->kind, udp::kind::probe_echo);
    EXPECT_EQ(opened->plaintext, probe_payload());
  });
}

TEST_F(HostServerUdp, NoOfferWhenTheProfileSaysNo) {
  options_.network_profile = [] {
    proto::records::DynamicNetworkProfile p;
    p.enable_trp_udp_lan = false;  // 127.0.0.1 is a LAN peer
    return p;
  };
  ASSERT_TRUE(start());
  run([&]() -> asio::awaitable<void> {
    auto c = co_await controller();
    CO_ASSERT_TRUE(c);
    auto w = co_await welcome(*c);
    CO_ASSERT_TRUE(w);
    EXPECT_FALSE(w->udp_port);
    EXPECT_FALSE(w->udp_key_hex);
  });
}

}  // namespace
}  // namespace tavo::test
