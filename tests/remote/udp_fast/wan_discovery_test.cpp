// The host's public UDP endpoints: the list rules (filtering, order, port prediction),
// edge echo, hole-punch targets, and a discovery against a real STUN server (coturn) on a
// "public" network of namespaces:  host 203.0.113.5 --- 203.0.113.10/.11 coturn

#include <gtest/gtest.h>

#include "remote/net_profile/profile_store.hpp"
#include "remote/preflight/stun_discovery.hpp"
#include "remote/udp_fast/mux.hpp"
#include "remote/udp_fast/relay_leg.hpp"
#include "remote/udp_fast/wan_discovery.hpp"
#include "remote/udp_stream/packets.hpp"
#include "remote/udp_stream/udp_test_support.hpp"
#include "support/child_process.hpp"
#include "support/netns.hpp"
#include "support/netns_runtime.hpp"
#include "support/peer_program.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::udp_fast {
namespace {

using namespace udp_test;

UdpEndpoint ep(std::string_view ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

TEST(LiveWanList, FilteringOrderAndPrediction) {
  struct Case {
    const char* name;
    std::vector<UdpEndpoint> observed;
    std::vector<std::string> list;
  };
  const Case cases[] = {
      {"stride 4 up", {ep("198.51.100.7", 50000), ep("198.51.100.7", 50004)},
       {"udp://198.51.100.7:50000", "udp://198.51.100.7:50004", "udp://198.51.100.7:50008", "udp://198.51.100.7:50012"}},
      {"stride 4 down", {ep("198.51.100.7", 50004), ep("198.51.100.7", 50000)},
       {"udp://198.51.100.7:50004", "udp://198.51.100.7:50000", "udp://198.51.100.7:49996", "udp://198.51.100.7:49992"}},
      {"equal ports", {ep("198.51.100.7", 50000), ep("198.51.100.7", 50000)}, {"udp://198.51.100.7:50000"}},
      {"stride 17", {ep("198.51.100.7", 50000), ep("198.51.100.7", 50017)},
       {"udp://198.51.100.7:50000", "udp://198.51.100.7:50017"}},
      {"different addresses", {ep("198.51.100.7", 50000), ep("198.51.100.8", 50004)},
       {"udp://198.51.100.7:50000", "udp://198.51.100.8:50004"}},
      {"candidates past 65535", {ep("198.51.100.7", 65520), ep("198.51.100.7", 65530)},
       {"udp://198.51.100.7:65520", "udp://198.51.100.7:65530"}},
      {"not public or no port",
       {ep("100.64.1.2", 5000), ep("192.168.1.2", 5000), ep("198.51.100.7", 0), ep("2001:db8::1", 5000)},
       {}},
      {"prediction from the last kept", {ep("198.51.100.7", 40000), ep("198.51.100.7", 40002), ep("198.51.100.7", 40010)},
       {"udp://198.51.100.7:40000", "udp://198.51.100.7:40002", "udp://198.51.100.7:40010", "udp://198.51.100.7:40012",
        "udp://198.51.100.7:40014"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(live_wan_addr_list(c.observed), c.list);
  }
}

TEST(EdgeEcho, RequestReplyRoundTrip) {
  const auto req = build_edge_echo_request(0x1122334455667788ULL, 42);
  EXPECT_FALSE(build_edge_echo_response(std::span(req).first(35), ep("203.0.113.9", 4000)));
  for (const auto& observed : {ep("203.0.113.9", 4000), ep("198.51.100.200", 65535)}) {
    auto reply = build_edge_echo_response(req, observed);
    ASSERT_TRUE(reply);
    auto back = parse_edge_echo_response(*reply, 0x1122334455667788ULL);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->echo_tag, 42U);
    EXPECT_EQ(back->observed, observed);
    EXPECT_FALSE(parse_edge_echo_response(*reply, 0x1122334455667789ULL));  // another request's nonce
    // The address travels masked.
    const auto octets = observed.address().to_v4().to_bytes();
    EXPECT_FALSE(std::equal(octets.begin(), octets.end(), reply->begin() + 22));
  }
  // An IPv6 observation, or port 0: a reply without an address.
  auto v6 = build_edge_echo_response(req, ep("2001:db8::7", 4000));
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)[3], 2);
  EXPECT_FALSE(parse_edge_echo_response(*v6, 0x1122334455667788ULL)->observed);
  EXPECT_FALSE(parse_edge_echo_response(*build_edge_echo_response(req, ep("203.0.113.9", 0)), 0x1122334455667788ULL)
                   ->observed);
}

TEST(HolePunch, Targets) {
  const auto texts = [](std::initializer_list<const char*> l) { return std::vector<std::string>(l.begin(), l.end()); };
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<UdpEndpoint> out;
  };
  const Case cases[] = {
      {"a public address once, with neighbours",
       texts({"udp://203.0.113.5:40000", "203.0.113.5:40000"}),
       {ep("203.0.113.5", 40000), ep("203.0.113.5", 40001), ep("203.0.113.5", 39999), ep("203.0.113.5", 40002)}},
      {"a private address alone", texts({"udp://192.168.1.20:17582"}), {ep("192.168.1.20", 17582)}},
      {"nothing from loopback, names or port 0",
       texts({"127.0.0.1:17582", "[::1]:17582", "host.example:5000", "203.0.113.5:0"}), {}},
      {"ports at the edges",
       texts({"203.0.113.5:1023", "203.0.113.6:65535"}),
       {ep("203.0.113.5", 1023), ep("203.0.113.5", 1024), ep("203.0.113.5", 1025), ep("203.0.113.6", 65535),
        ep("203.0.113.6", 65534)}},
      {"IPv6 without neighbours", texts({" udp://[2001:db8::5]:7000 "}), {ep("2001:db8::5", 7000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_punch_targets(c.in), c.out);
  }
  // Thirteen public texts: twelve are read; neighbours stop once the list holds 24.
  std::vector<std::string> many;
  for (int i = 1; i <= 13; ++i) many.push_back("203.0.113." + std::to_string(i) + ":40000");
  const auto t = build_punch_targets(many);
  EXPECT_EQ(t.size(), 6U * 4 + 6);  // six with three neighbours (24 entries), six alone
  EXPECT_TRUE(std::none_of(t.begin(), t.end(), [](const auto& e) { return e.address().to_string() == "203.0.113.13"; }));
}

TEST(HolePunch, FiveRoundsOfProbes) {
  TAVO_NETNS_OR_SKIP(ns, "punch");
  ASSERT_EQ(ns->ip({"addr", "add", "192.168.50.1/32", "dev", "lo"}), "");
  auto rt = std::move(*Runtime::create(1));
  ns->run_in([&] {
    RawUdpPeer controller("192.168.50.1");
    auto mux = *HostUdpMux::bind_matching(rt->executor(), asio::ip::address_v4::loopback(), 0);
    punch_towards_peer_addrs(*mux, {"udp://192.168.50.1:" + std::to_string(controller.endpoint().port())});
    std::vector<std::uint64_t> ids;
    while (auto d = controller.recv(std::chrono::milliseconds(1000))) {
      ASSERT_EQ(d->bytes.size(), udp_stream::kProbeSize);
      EXPECT_EQ(d->bytes[2], udp_stream::pkt::probe);
      std::uint64_t id = 0;
      for (int i = 0; i < 8; ++i) id |= std::uint64_t{d->bytes[4 + i]} << (8 * i);
      ids.push_back(id);
    }
    ASSERT_EQ(ids.size(), 5U);
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[0] + i);
    mux->close();
  });
}

// ---- Against coturn -------------------------------------------------------------------

class WanDiscoveryCoturn : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVO_REQUIRE_PROGRAM(turnserver, "turnserver");
    for (auto [slot, label] : {std::pair{&host_, "host"}, std::pair{&pub_, "pub"}}) {
      auto made = test::NetNs::create(label);
      if (auto* why = std::get_if<std::string>(&made)) GTEST_SKIP() << *why;
      *slot = std::move(std::get<0>(made));
    }
    ASSERT_EQ(test::connect_veth(*host_, "eth0", "203.0.113.5/24", *pub_, "pub0", "203.0.113.10/24"), "");
    ASSERT_EQ(pub_->ip({"addr", "add", "203.0.113.11/24", "dev", "pub0"}), "");
    coturn_ = std::make_unique<test::ChildProcess>(pub_->command(
        {turnserver, "-n", "--no-cli", "--stun-only", "--no-tls", "--no-dtls", "--listening-ip=203.0.113.10",
         "--listening-ip=203.0.113.11", "--listening-port=3478", "--pidfile=" + (dir_.path() / "turn.pid").string(),
         "--log-file=stdout", "--no-stdout-log", "--simple-log"}));
    rt_ = std::make_unique<test::NsRuntime>(*host_);
    // coturn is ready once it answers (at most 5 s); asked from a socket of its own, as
    // the multiplexer keeps even an empty answer for 5 s.
    bool ready = false;
    for (int i = 0; i < 50 && !ready; ++i) {
      ready = rt_->run(preflight::run_stun_probe_once({"203.0.113.10:3478", "203.0.113.11:3478"},
                                                      std::chrono::milliseconds(100), 0))
                  .has_value();
    }
    ASSERT_TRUE(ready) << "coturn did not answer";
    host_->run_in([&] {
      auto b = HostUdpMux::bind_matching(rt_->runtime().executor(), asio::ip::address_v4::any(), 0);
      ASSERT_TRUE(b);
      mux_ = *b;
    });
  }
  void TearDown() override {
    if (mux_) mux_->close();
  }

  std::vector<std::string> discover(std::vector<std::string> servers, bool force) {
    return rt_->run(discover_live_wan_udp_addrs_with(mux_, std::move(servers), std::chrono::milliseconds(250), force));
  }

  test::TempDir dir_{"tavo-wan"};
  std::unique_ptr<test::NetNs> host_, pub_;
  std::unique_ptr<test::ChildProcess> coturn_;
  std::unique_ptr<test::NsRuntime> rt_;
  std::shared_ptr<HostUdpMux> mux_;
};

TEST_F(WanDiscoveryCoturn, LearnsThePublicEndpointOfItsOwnSocketAndCachesIt) {
  const std::string self = "udp://203.0.113.5:" + std::to_string(mux_->local_port());
  const std::vector<std::string> servers{"203.0.113.10:3478", "203.0.113.11:3478", "203.0.113.10:3478",
                                         "203.0.113.99:3478"};
  const auto list = discover(servers, true);
  // Two servers, one mapping (no NAT): one entry, no prediction.
  EXPECT_EQ(list, std::vector<std::string>{self});
  // The fourth server is never asked; an unforced call within 20 s is served from the cache.
  coturn_.reset();
  EXPECT_EQ(discover(servers, false), std::vector<std::string>{self});
  EXPECT_EQ(discover(servers, true), std::vector<std::string>{self});  // forced, but 2 s not over
}

TEST_F(WanDiscoveryCoturn, NoAnswerCachesAnEmptyList) {
  EXPECT_TRUE(discover({"203.0.113.99:3478"}, true).empty());
  EXPECT_TRUE(discover({"203.0.113.10:3478"}, true).empty());  // the empty list holds for 5 s
}

}  // namespace
}  // namespace tavo::remote::udp_fast
