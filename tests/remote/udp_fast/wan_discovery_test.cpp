// The host's public UDP endpoints: the list rules (filtering, order, port prediction),
// edge echo, hole-punch targets, and a discovery against a real STUN server (coturn) on a
// "public" network of namespaces:  host 203.0.113.5 --- 203.0.113.10/.11 coturn

#include <future>
#include <gtest/gtest.h>

#include "remote/net_profile/profile_store.hpp"
#include "remote/preflight/udp_path_caches.hpp"
#include "remote/udp_fast/host_mux_slot.hpp"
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
#include "remote/net/net_test_support.hpp"

#include <thread>

namespace tavo::remote::udp_fast {
namespace {

using namespace udp_test;

udp::UdpEndpoint ep(std::string_view ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

TEST(LiveWanList, FilteringOrderAndPrediction) {
  struct Case {
    const char* name;
    std::vector<udp::UdpEndpoint> observed;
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
    EXPECT_EQ(wan_udp_addr_texts(live_wan_endpoints(c.observed)), c.list);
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
    std::vector<udp::UdpEndpoint> out;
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
    // The runtime's one thread is held while the punch starts: the first round must not
    // wait for it, since the host answers the offer right after.
    std::promise<void> release;
    std::promise<void> held;
    asio::post(rt->executor(), [&] {
      held.set_value();
      release.get_future().wait();
    });
    held.get_future().wait();
    punch_towards_peer_addrs(*mux, {"udp://192.168.50.1:" + std::to_string(controller.endpoint().port())});
    const auto first = controller.recv(std::chrono::seconds(10));
    release.set_value();
    ASSERT_TRUE(first) << "the first round waited for the runtime";
    std::vector<std::uint64_t> ids;
    for (auto d = first; d; d = controller.recv(std::chrono::milliseconds(1000))) {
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

// ---- Transactions and the cache, on loopback ---------------------------------------------

// A STUN Binding success response for `txid` naming `mapped` (XOR-MAPPED-ADDRESS).
std::vector<std::uint8_t> stun_success(std::span<const std::uint8_t, 12> txid, const udp::UdpEndpoint& mapped) {
  std::vector<std::uint8_t> d{0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42};
  d.insert(d.end(), txid.begin(), txid.end());
  const std::uint16_t xport = mapped.port() ^ 0x2112;
  const std::uint32_t xip = mapped.address().to_v4().to_uint() ^ 0x2112A442U;
  const std::uint8_t attr[] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<std::uint8_t>(xport >> 8),
                               static_cast<std::uint8_t>(xport), static_cast<std::uint8_t>(xip >> 24),
                               static_cast<std::uint8_t>(xip >> 16), static_cast<std::uint8_t>(xip >> 8),
                               static_cast<std::uint8_t>(xip)};
  d.insert(d.end(), std::begin(attr), std::end(attr));
  return d;
}

TEST(WanTransactions, AnAnswerCompletesItsTransactionOnceAndTheOldestGivesWayAt32) {
  asio::io_context io;
  WanState w(io.get_executor());
  auto waker = Waker::create(io.get_executor());
  std::vector<StunTransactionId> ids(WanState::kMaxPending + 1);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ids[i].fill(static_cast<std::uint8_t>(i + 1));
    (void)w.expect(ids[i], waker);
  }
  EXPECT_EQ(w.pending.size(), WanState::kMaxPending);
  const auto mapped = ep("198.51.100.7", 4000);
  struct Case {
    const char* name;
    std::size_t id;  // index into ids; ids.size() for one never registered
    std::uint64_t answers_after;
  };
  const Case cases[] = {
      {"the oldest gave way to the 33rd", 0, 0},
      {"a waiting one", 1, 1},
      {"the same answer again", 1, 1},
      {"never asked", ids.size(), 1},
      {"the newest", ids.size() - 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StunTransactionId txid{};
    if (c.id < ids.size()) txid = ids[c.id];
    else txid.fill(0xEE);
    w.on_stun_response(stun_success(txid, mapped));
    EXPECT_EQ(w.answers.load(), c.answers_after);
  }
}

// A STUN server on loopback that maps every request to 198.51.100.7, port 4000 + 4 per
// request answered so far, so each discovery is told apart from the one before.
class WanCacheTest : public net::net_test::NetTest {
 protected:
  WanCacheTest() {
    auto b = HostUdpMux::bind_matching(rt_->executor(), asio::ip::address_v4::loopback(), 0);
    if (!b) throw std::runtime_error(b.error().message);
    mux_ = *b;
    server_ = std::thread([this] {
      while (!stop_) {
        auto d = stun_.recv(50ms);
        if (!d || d->bytes.size() < 20 || d->bytes[0] != 0x00 || d->bytes[1] != 0x01) continue;
        const auto port = static_cast<std::uint16_t>(4000 + 4 * asked_);
        ++asked_;
        stun_.send_to(stun_success(std::span<const std::uint8_t, 12>(&d->bytes[8], 12), ep("198.51.100.7", port)),
                      d->from);
      }
    });
  }
  ~WanCacheTest() override {
    stop_ = true;
    server_.join();
    mux_->close();
  }
  std::vector<std::string> discover(bool force) {
    return run(discover_live_wan_udp_addrs_with(paths_, mux_, {"127.0.0.1:" + std::to_string(stun_.endpoint().port())},
                                                100ms, force));
  }
  void set_cache(std::optional<std::vector<udp::UdpEndpoint>> list, std::chrono::milliseconds age) {
    std::lock_guard g(mux_->wan().cache_lock);
    if (list) mux_->wan().cache.emplace(*list, std::chrono::steady_clock::now() - age);
    else mux_->wan().cache.reset();
  }
  std::optional<std::vector<udp::UdpEndpoint>> cached() {
    std::lock_guard g(mux_->wan().cache_lock);
    if (!mux_->wan().cache) return std::nullopt;
    return mux_->wan().cache->first;
  }

  RawUdpPeer stun_;
  std::atomic<bool> stop_{false};
  std::atomic<int> asked_{0};
  std::thread server_;
  std::shared_ptr<HostUdpMux> mux_;
  const std::shared_ptr<preflight::UdpPathCaches> paths_ = std::make_shared<preflight::UdpPathCaches>();
};

TEST_F(WanCacheTest, AgesDecideWhetherTheServersAreAskedAgain) {
  using L = std::vector<udp::UdpEndpoint>;
  const L old{ep("203.0.113.77", 9000)};
  struct Case {
    const char* name;
    std::optional<L> cache;
    std::chrono::milliseconds age;
    bool force;
    bool asks;
  };
  const Case cases[] = {
      {"nothing cached", std::nullopt, 0ms, false, true},
      {"forced, 1 s old", old, 1s, true, false},
      {"forced, 3 s old", old, 3s, true, true},
      {"unforced, 19 s old", old, 19s, false, false},
      {"unforced, 20 s old", old, 20s, false, true},
      {"empty, forced, 4 s old", L{}, 4s, true, false},
      {"empty, unforced, 4 s old", L{}, 4s, false, false},
      {"empty, 5 s old", L{}, 5s, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_cache(c.cache, c.age);
    const int before = asked_;
    const auto got = discover(c.force);
    if (c.asks) {
      const auto port = static_cast<std::uint16_t>(4000 + 4 * before);
      EXPECT_EQ(asked_.load(), before + 1);
      EXPECT_EQ(got, std::vector<std::string>{"udp://198.51.100.7:" + std::to_string(port)});
      EXPECT_EQ(cached(), L{ep("198.51.100.7", port)});  // the new list replaced the cache
    } else {
      EXPECT_EQ(asked_.load(), before);
      EXPECT_EQ(got, wan_udp_addr_texts(*c.cache));
    }
  }
}

TEST_F(WanCacheTest, DiscoveryOffLeavesTheCacheAlone) {
  const auto in_force = net_profile::active_network_profile();
  auto off = in_force;
  off.enable_stun_discovery = false;
  net_profile::apply_network_profile(off, true);
  const std::vector<udp::UdpEndpoint> old{ep("203.0.113.77", 9000)};
  set_cache(old, 30s);
  EXPECT_TRUE(run(discover_live_wan_udp_addrs(paths_, mux_, 100ms, true)).empty());
  EXPECT_EQ(cached(), old);
  EXPECT_EQ(asked_.load(), 0);
  net_profile::apply_network_profile(in_force, true);
}

TEST(CachedHostWanIpv4, FirstPublicEntryWhileYoungerThan180Seconds) {
  auto rt = std::move(*Runtime::create(1));
  std::shared_ptr<HostUdpMux> mux;
  const bool ran = run_in_fresh_netns([&] {
    auto b = HostUdpMux::bind_matching(rt->executor(), asio::ip::address_v4::any(), 0);
    ASSERT_TRUE(b);
    mux = *b;
  });
  if (!ran) GTEST_SKIP() << "network namespaces are not permitted here";
  HostMuxSlot slot(std::make_shared<preflight::UdpPathCaches>());
  EXPECT_EQ(slot.cached_wan_ipv4(), std::nullopt) << "no multiplexer advertised";
  slot.adopt(mux);
  ASSERT_EQ(slot.mux(), mux);  // bound on a non-loopback address
  struct Case {
    const char* name;
    std::vector<udp::UdpEndpoint> list;
    std::chrono::seconds age;
    std::optional<std::string> ip;
  };
  const Case cases[] = {
      {"private entries skipped",
       {ep("192.168.1.2", 5000), ep("100.64.0.9", 5000), ep("198.51.100.7", 4000), ep("198.51.100.8", 1)},
       0s, "198.51.100.7"},
      {"179 s old", {ep("198.51.100.7", 4000)}, 179s, "198.51.100.7"},
      {"180 s old", {ep("198.51.100.7", 4000)}, 180s, std::nullopt},
      {"nothing public", {ep("10.0.0.1", 4000)}, 0s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(mux->wan().cache_lock);
      mux->wan().cache.emplace(c.list, std::chrono::steady_clock::now() - c.age);
    }
    const auto got = slot.cached_wan_ipv4();
    EXPECT_EQ(got ? std::optional<std::string>(got->to_string()) : std::nullopt, c.ip);
  }
  mux->close();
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
    const auto probe_only = std::make_shared<preflight::UdpPathCaches>();
    for (int i = 0; i < 50 && !ready; ++i) {
      ready = rt_->run(preflight::run_stun_probe_once(probe_only, {"203.0.113.10:3478", "203.0.113.11:3478"},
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
    return rt_->run(
        discover_live_wan_udp_addrs_with(paths_, mux_, std::move(servers), std::chrono::milliseconds(250), force));
  }

  test::TempDir dir_{"tavo-wan"};
  std::unique_ptr<test::NetNs> host_, pub_;
  std::unique_ptr<test::ChildProcess> coturn_;
  std::unique_ptr<test::NsRuntime> rt_;
  std::shared_ptr<HostUdpMux> mux_;
  const std::shared_ptr<preflight::UdpPathCaches> paths_ = std::make_shared<preflight::UdpPathCaches>();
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
