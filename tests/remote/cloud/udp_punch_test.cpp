// The UDP hole-punch branch on loopback: the test cloud runs on 127.0.0.1 (a cloud on this
// machine, so the host's addresses pass the permissive candidate checks), the test answers
// the swap in the host's place, and the host's "udp://" addresses are sockets of the test
// that catch the probes. The road through real NATs is in udp_punch_nat_test.cpp.
#include "remote/cloud/udp_punch.hpp"

#include <gtest/gtest.h>

#include <future>

#include "remote/cloud/punch_test_support.hpp"
#include "remote/udp_stream/packets.hpp"
#include "remote/udp_stream/stream.hpp"
#include "remote/udp_stream/udp_test_support.hpp"

namespace tavo::remote::cloud::udp_punch_test {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace std::chrono_literals;
using agent_test::eventually;
using punch_test::kController;
using punch_test::kQuietHost;
using punch_test::ready;
using Addrs = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// `text` with "{A}" and "{B}" replaced by the ports.
std::string fill(std::string text, std::uint16_t a, std::uint16_t b) {
  for (auto [mark, port] : {std::pair{"{A}", a}, std::pair{"{B}", b}}) {
    if (const auto at = text.find(mark); at != std::string::npos) text.replace(at, 3, std::to_string(port));
  }
  return text;
}

Addrs fill(const Addrs& texts, std::uint16_t a, std::uint16_t b) {
  Addrs out;
  for (const auto& t : texts) out.push_back(fill(t, a, b));
  return out;
}

class UdpPunchTest : public punch_test::PunchCloudTest {
 protected:
  UdpPunchInputs inputs() const {
    UdpPunchInputs in;
    in.caches = caches_;
    in.punched = punched_;
    in.controller_device_id = kController;
    in.target_device_id = kQuietHost;
    in.cloud_client = client_;
    in.access_token = controller_token_;
    in.stun_budget = 50ms;
    in.ipv6_lan = false;
    // Long enough for the test to answer in the host's place.
    in.request_limit = 30s;
    in.request_timings.own_connection_answer = 20s;
    return in;
  }

  std::future<Addrs> punch(UdpPunchInputs in) {
    return std::async(std::launch::async, [this, in = std::move(in)] { return rt_->block_on(prepare_udp_punch_path(in)); });
  }

  // The controller's: where the punch leaves its socket.
  const std::shared_ptr<udp_stream::PunchedSockets> punched_ = std::make_shared<udp_stream::PunchedSockets>();
};

TEST_F(UdpPunchTest, WithoutATokenNothingHappens) {
  struct Case {
    const char* name;
    bool client;
    std::optional<std::string> token;
    bool caches = true;
  };
  const Case cases[] = {{"no cloud client", false, controller_token_}, {"no token", true, std::nullopt},
                        {"blank token", true, " \t "}, {"no cloud caches", true, controller_token_, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = inputs();
    if (!c.client) in.cloud_client.reset();
    if (!c.caches) in.caches.reset();
    in.access_token = c.token;
    EXPECT_EQ(rt_->block_on(prepare_udp_punch_path(in)), Addrs{});
  }
  EXPECT_EQ(cloud_.plain_connections(), 0U);
  EXPECT_TRUE(cloud_.signal_record(kController).messages.empty());
}

TEST_F(UdpPunchTest, ProbesEachQualifyingAddressOnceFromTheStashedSocket) {
  struct Case {
    const char* name;
    Addrs answer;
    Addrs handed_on;
    bool a_probed;  // "udp://127.0.0.1:{B}" is probed in every case
  };
  const Case cases[] = {
      {"IPv6, port 0, TCP and two UDP addresses",
       {"udp://[::1]:5000", "udp://127.0.0.1:0", "127.0.0.1:6000", "udp://127.0.0.1:{A}", "udp://127.0.0.1:{B}"},
       {"udp://[::1]:5000", "127.0.0.1:6000", "udp://127.0.0.1:{A}", "udp://127.0.0.1:{B}"},
       true},
      {"a scheme in upper case", {"UDP://127.0.0.1:{A}", "udp://127.0.0.1:{B}"}, {"udp://127.0.0.1:{B}"}, false},
  };
  std::size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    caches_->punch_cooldowns.clear();
    udp_test::RawUdpPeer a;
    udp_test::RawUdpPeer b;
    const auto port_a = a.endpoint().port();
    const auto port_b = b.endpoint().port();
    auto punched = punch(inputs());
    const auto request = requested(++asked);
    ASSERT_TRUE(cloud_.push_signal(kController, ready(kController, request.session_id, fill(c.answer, port_a, port_b))));
    EXPECT_EQ(punched.get(), fill(c.handed_on, port_a, port_b));

    auto at_b = b.recv();
    ASSERT_TRUE(at_b);
    const auto& probe = at_b->bytes;
    const auto& source = at_b->from;
    ASSERT_EQ(probe.size(), udp_stream::kProbeSize);
    EXPECT_EQ(Bytes(probe.begin(), probe.begin() + 4), (Bytes{'T', 'V', udp_stream::pkt::probe, 0}));
    EXPECT_EQ(Bytes(probe.begin() + 12, probe.end()), Bytes(8, 0));
    const ip::udp::endpoint first(ip::make_address("127.0.0.1"), c.a_probed ? port_a : port_b);
    const auto stashed = punched_->take(first);
    ASSERT_NE(stashed, nullptr);
    EXPECT_EQ(stashed->local_endpoint().port(), source.port());
    if (c.a_probed) {
      auto at_a = a.recv();
      ASSERT_TRUE(at_a);
      EXPECT_EQ(at_a->bytes, probe);
      EXPECT_EQ(at_a->from, source);
      EXPECT_EQ(punched_->take(ip::udp::endpoint(first.address(), port_b)), nullptr);
    } else {
      // Its probe would have gone before the one that came.
      EXPECT_FALSE(a.recv(1ms));
    }
    EXPECT_FALSE(b.recv(1ms));
  }
}

TEST_F(UdpPunchTest, ASwapPastItsLimitGivesNothingAndIsCancelled) {
  // The agent's broker takes the request and does not answer within the limit.
  auto queue = register_broker(cloud_.plain_base_url());
  auto in = inputs();
  in.request_limit = 300ms;
  in.request_timings.broker_reply = 30s;
  EXPECT_EQ(punch(std::move(in)).get(), Addrs{});
  std::optional<SignalBrokerCmd> cmd;
  ASSERT_TRUE(eventually([&] { return (cmd = queue->try_pop()).has_value(); }));
  auto& brokered = std::get<SignalBrokerCmd::PunchHole>(cmd->command);
  ASSERT_TRUE(brokered.reply);
  EXPECT_FALSE(brokered.reply->receiver_alive());
  EXPECT_EQ(requests_sent(), 0U);
}

}  // namespace
}  // namespace tavo::remote::cloud::udp_punch_test
