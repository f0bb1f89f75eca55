// The mapper's own rules against a gateway whose answers the test steers: where answers
// must come from, which gateways are asked, what a partial or odd grant gives, and the
// mapper task's life. miniupnpd_netns_test.cpp has the real router.

#include "remote/portmap/port_mapper.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "remote/net_profile/profile_store.hpp"
#include "remote/portmap/nat_pmp.hpp"
#include "remote/portmap/router_lab.hpp"
#include "support/netns_runtime.hpp"

namespace tavo::remote::portmap {
namespace {

using namespace std::chrono_literals;
using portmap_test::RouterLab;

constexpr std::uint16_t kMappedHostPort = 17582;

/// A NAT-PMP and PCP gateway on `ip`:5351 whose answers the test chooses.
class FakeGateway {
 public:
  struct Behaviour {
    std::string external_ip = "11.22.33.1";
    std::uint16_t reply_port = kNatPmpPort;  // another port: answers come from elsewhere
    bool refuse_udp = false;
    std::uint16_t granted_port = kMappedHostPort;
    bool answer_pcp = true;
    int ignored_removals = 0;     // of each protocol, before one is answered
    bool late_tcp_grant = false;  // the TCP grant comes after the mapper gave up on it
  };

  FakeGateway(const tavo::test::NetNs& ns, const std::string& ip, Behaviour b) : b_(std::move(b)) {
    ns.run_in([&] {
      for (auto [fd, port] : {std::pair{&fd_, kNatPmpPort}, std::pair{&reply_fd_, b_.reply_port}}) {
        if (fd == &reply_fd_ && port == kNatPmpPort) continue;
        *fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = ::inet_addr(ip.c_str());
        EXPECT_EQ(::bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      }
    });
    if (reply_fd_ < 0) reply_fd_ = fd_;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeGateway() {
    stop_ = true;
    thread_.join();
    if (reply_fd_ != fd_) ::close(reply_fd_);
    ::close(fd_);
  }

  int nat_pmp_requests() const { return nat_pmp_.load(); }
  int pcp_requests() const { return pcp_.load(); }
  int removals(MapProtocol p) const { return removals_[p == MapProtocol::udp ? 0 : 1].load(); }

  /// Whether `n` NAT-PMP requests came within 30 s (each refresh asks three times: address,
  /// UDP, TCP; nothing else signals its end; a loaded machine's first refresh can take
  /// seconds).
  bool wait_for_requests(int n) const {
    for (int i = 0; i < 1500 && nat_pmp_requests() < n; ++i) std::this_thread::sleep_for(20ms);
    return nat_pmp_requests() >= n;
  }

 private:
  void serve() {
    std::uint8_t buf[1100];
    const std::uint32_t ext = ntohl(::inet_addr(b_.external_ip.c_str()));
    std::optional<std::pair<std::chrono::steady_clock::time_point, std::vector<std::uint8_t>>> late;
    sockaddr_in late_to{};
    while (!stop_) {
      if (late && std::chrono::steady_clock::now() >= late->first) {
        ::sendto(reply_fd_, late->second.data(), late->second.size(), 0, reinterpret_cast<sockaddr*>(&late_to),
                 sizeof late_to);
        late.reset();
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 2) continue;
      std::vector<std::uint8_t> r;
      if (buf[0] == 0) {
        ++nat_pmp_;
        if (buf[1] == 0) {
          r = {0, 128, 0, 0, 0, 0, 0, 1};
          for (int s : {24, 16, 8, 0}) r.push_back(static_cast<std::uint8_t>(ext >> s));
        } else if (n >= 12) {
          const bool udp = buf[1] == 1;
          const bool removal = buf[8] == 0 && buf[9] == 0 && buf[10] == 0 && buf[11] == 0;
          if (removal && ++removals_[udp ? 0 : 1] <= b_.ignored_removals) continue;
          r = {0, static_cast<std::uint8_t>(128 + buf[1]), 0, static_cast<std::uint8_t>(udp && b_.refuse_udp ? 2 : 0),
               0, 0, 0, 1, buf[4], buf[5], static_cast<std::uint8_t>(b_.granted_port >> 8),
               static_cast<std::uint8_t>(b_.granted_port), 0, 0, 0x0E, 0x10};
          if (!udp && !removal && b_.late_tcp_grant) {
            late.emplace(std::chrono::steady_clock::now() + 150ms, std::move(r));
            late_to = from;
            r.clear();
          }
        }
      } else if (buf[0] == 2 && n >= 60) {
        ++pcp_;
        if (!b_.answer_pcp) continue;
        r.assign(buf, buf + 60);
        r[1] = 0x81;
        std::fill(r.begin() + 44, r.begin() + 54, 0);
        r[54] = r[55] = 0xFF;
        for (int i = 0; i < 4; ++i) r[56 + i] = static_cast<std::uint8_t>(ext >> (24 - 8 * i));
      }
      if (!r.empty()) ::sendto(reply_fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  Behaviour b_;
  int fd_ = -1, reply_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> nat_pmp_{0}, pcp_{0};
  std::atomic<int> removals_[2] = {0, 0};
  std::thread thread_;
};

class PortMapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_profile::DynamicNetworkProfile p;
    p.enable_upnp_portmap = true;
    net_profile::apply_network_profile(p, true);
  }
  void TearDown() override {
    net_profile::apply_network_profile(net_profile::DynamicNetworkProfile{}, true);
  }
  std::optional<PortMapSnapshot> refresh(std::uint16_t port = kMappedHostPort) {
    std::optional<PortMapSnapshot> s;
    lab_.lan->run_in([&] { s = refresh_router_port_mapping_blocking(port, net_profile::active_net_profile_store(), *state_); });
    return s;
  }
  RouterLab lab_;
  // What the mapper and the refreshes store: the test's own.
  const std::shared_ptr<PortMapState> state_ = std::make_shared<PortMapState>();
};

TEST_F(PortMapperTest, AnswersFromAnotherPortAreNotBelieved) {
  TAVO_ROUTER_LAB_OR_SKIP(lab_);
  FakeGateway gw(*lab_.router, "192.168.1.1", {.reply_port = 5352});
  EXPECT_FALSE(refresh());
  EXPECT_GT(gw.nat_pmp_requests(), 0);
  EXPECT_TRUE(state_->wan_addrs().empty());
}

TEST_F(PortMapperTest, SharedExternalAddressFallsThroughToPcp) {
  TAVO_ROUTER_LAB_OR_SKIP(lab_);
  FakeGateway gw(*lab_.router, "192.168.1.1", {.external_ip = "100.64.3.4", .answer_pcp = false});
  EXPECT_FALSE(refresh());
  EXPECT_EQ(gw.nat_pmp_requests(), 1);  // the address request only
  EXPECT_EQ(gw.pcp_requests(), 2);      // then MAP for UDP and for TCP
}

TEST_F(PortMapperTest, PartialAndOddGrants) {
  TAVO_ROUTER_LAB_OR_SKIP(lab_);
  {
    FakeGateway gw(*lab_.router, "192.168.1.1", {.refuse_udp = true});
    const auto s = refresh();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->method, "nat-pmp");
    EXPECT_EQ(s->udp_external_port, std::nullopt);
    EXPECT_EQ(s->tcp_external_port, kMappedHostPort);
    EXPECT_EQ(state_->wan_addrs(), std::vector<std::string>{"11.22.33.1:17582"});
  }
  FakeGateway gw(*lab_.router, "192.168.1.1", {.granted_port = 40001});
  const auto s = refresh();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->udp_external_port, 40001);
  EXPECT_EQ(state_->wan_addrs(), (std::vector<std::string>{"11.22.33.1:40001", "udp://11.22.33.1:40001"}));
}

TEST_F(PortMapperTest, AFailedRefreshKeepsTheLastSnapshot) {
  TAVO_ROUTER_LAB_OR_SKIP(lab_);
  {
    FakeGateway gw(*lab_.router, "192.168.1.1", {});
    ASSERT_TRUE(refresh());
  }
  EXPECT_FALSE(refresh());  // nobody answers now
  EXPECT_EQ(state_->external_ipv4(), boost::asio::ip::make_address_v4("11.22.33.1"));
  state_->clear();
  EXPECT_EQ(state_->external_ipv4(), std::nullopt);
}

TEST_F(PortMapperTest, AHostOnTheFirstAddressAsksTheLastOne) {
  TAVO_ROUTER_LAB_OR_SKIP(lab_, "10.5.5.1/24", "10.5.5.254/24");
  FakeGateway gw(*lab_.router, "10.5.5.254", {});
  const auto s = refresh();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->method, "nat-pmp");
}

TEST_F(PortMapperTest, MapperRefreshesUntilStopped) {
  TAVO_ROUTER_LAB_OR_SKIP(lab_);
  FakeGateway gw(*lab_.router, "192.168.1.1", {});
  tavo::test::NsRuntime rt(*lab_.lan);
  auto shutdown = std::make_shared<WatchFlag>();
  auto done = boost::asio::co_spawn(
      boost::asio::make_strand(rt.runtime().executor()),
      run_router_port_mapper(kMappedHostPort, shutdown, net_profile::shared_net_profile_store(), state_),
      boost::asio::use_future);
  ASSERT_TRUE(gw.wait_for_requests(3));
  shutdown->set(false);  // a change notice refreshes at once
  ASSERT_TRUE(gw.wait_for_requests(6));
  EXPECT_FALSE(state_->wan_addrs().empty());
  // Stopped, it asks the gateway to drop both mappings before it ends, and advertises none.
  const int before_stop = gw.nat_pmp_requests();
  shutdown->set(true);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(gw.nat_pmp_requests(), before_stop + 2);
  EXPECT_TRUE(state_->wan_addrs().empty());
  // Port 0 starts nothing.
  rt.run(run_router_port_mapper(0, std::make_shared<WatchFlag>(), net_profile::shared_net_profile_store(), state_));
}

// What the router may still forward is asked back until it answers: a removal it ignores
// is sent again, a grant whose answer came too late is taken back as well, and a router
// that never answers keeps its mappings in the snapshot instead of being claimed closed.
TEST_F(PortMapperTest, StoppingTakesBackWhatTheRouterMayHold) {
  TAVO_ROUTER_LAB_OR_SKIP(lab_);
  struct Case {
    const char* name;
    FakeGateway::Behaviour router;
    int removals_sent;  // of each protocol, at least
    std::vector<std::string> advertised_after_stop;
  };
  const Case cases[] = {
      {"removals answered when sent a third time", {.ignored_removals = 2}, 3, {}},
      {"a TCP grant answered too late", {.late_tcp_grant = true}, 1, {}},
      {"removals never answered", {.ignored_removals = 100}, 2, {"11.22.33.1:17582", "udp://11.22.33.1:17582"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_->clear();
    FakeGateway gw(*lab_.router, "192.168.1.1", c.router);
    tavo::test::NsRuntime rt(*lab_.lan);
    auto shutdown = std::make_shared<WatchFlag>();
    auto done = boost::asio::co_spawn(
        boost::asio::make_strand(rt.runtime().executor()),
        run_router_port_mapper(kMappedHostPort, shutdown, net_profile::shared_net_profile_store(), state_),
        boost::asio::use_future);
    ASSERT_TRUE(gw.wait_for_requests(3));
    shutdown->set(true);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_GE(gw.removals(MapProtocol::udp), c.removals_sent);
    EXPECT_GE(gw.removals(MapProtocol::tcp), c.removals_sent);
    EXPECT_EQ(state_->wan_addrs(), c.advertised_after_stop);
  }
}

}  // namespace
}  // namespace tavo::remote::portmap
