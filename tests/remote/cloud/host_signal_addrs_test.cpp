#include "remote/cloud/host_signal_addrs.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "remote/cloud/cloud_caches.hpp"

namespace tavo::remote::cloud {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

HostSignalAddrs collect(HostSignalSources sources, Texts seed, std::uint16_t port) {
  boost::asio::io_context io;
  std::optional<HostSignalAddrs> out;
  boost::asio::co_spawn(io, collect_host_signal_addrs(std::move(sources), std::move(seed), port),
                        [&](std::exception_ptr e, HostSignalAddrs r) {
                          if (e) std::rethrow_exception(e);
                          out = std::move(r);
                        });
  io.run();
  return out.value();
}

struct Asked {
  std::optional<std::chrono::milliseconds> udp, stun;
};

HostSignalSources sources(Asked& asked, std::optional<ip::udp::endpoint> stun, std::optional<std::string> observed) {
  HostSignalSources s;
  s.lan_ips = [] {
    return std::vector<ip::address>{ip::make_address("192.168.1.5"), ip::make_address("2001:db8::10")};
  };
  s.port_mappings = [] { return Texts{"udp://203.0.113.9:40001", "203.0.113.7:17582"}; };
  s.udp_mux = [&asked](std::chrono::milliseconds budget) -> boost::asio::awaitable<Texts> {
    asked.udp = budget;
    co_return Texts{"udp://203.0.113.9:40001", "udp://198.51.100.3:40002"};
  };
  s.stun = [&asked, stun](std::chrono::milliseconds budget) -> boost::asio::awaitable<std::optional<ip::udp::endpoint>> {
    asked.stun = budget;
    co_return stun;
  };
  s.observed = [observed] { return observed; };
  return s;
}

TEST(HostSignalAddrs, EverySourceInItsPlaceEachTextOnce) {
  Asked asked;
  const auto got = collect(sources(asked, ip::udp::endpoint(ip::make_address("203.0.113.7"), 61000), "2001:db8::5"),
                           {"198.51.100.2:17582", "198.51.100.2:17582", "[2001:db8::10]:17582"}, 17582);
  EXPECT_EQ(got.lan, (Texts{"192.168.1.5:17582", "[2001:db8::10]:17582"}));
  // The seed as given (its own duplicates kept); the IPv6 interface address already there;
  // the STUN address with the host's port is the port mapping's text, so it stays at that
  // place; the observed IPv6 address gets brackets and the host's port.
  EXPECT_EQ(got.wan, (Texts{"198.51.100.2:17582", "198.51.100.2:17582", "[2001:db8::10]:17582",
                            "udp://203.0.113.9:40001", "203.0.113.7:17582", "udp://198.51.100.3:40002",
                            "[2001:db8::5]:17582"}));
  EXPECT_EQ(asked.udp, 120ms);
  EXPECT_EQ(asked.stun, 140ms);
}

TEST(HostSignalAddrs, AnObservedTextThatIsNoAddressIsOfferedAsItIs) {
  Asked asked;
  auto s = sources(asked, std::nullopt, "gateway");
  s.port_mappings = [] { return Texts{}; };
  s.udp_mux = [](std::chrono::milliseconds) -> boost::asio::awaitable<Texts> { co_return Texts{}; };
  const auto got = collect(s, {}, 17582);
  EXPECT_EQ(got.wan, (Texts{"[2001:db8::10]:17582", "gateway:17582"}));

  s.observed = [] { return std::optional<std::string>("8.8.8.8"); };
  EXPECT_EQ(collect(s, {}, 17582).wan, (Texts{"[2001:db8::10]:17582", "8.8.8.8:17582"}));
}

TEST(HostSignalAddrs, SourcesWithNothingAddNothing) {
  HostSignalSources none;
  none.lan_ips = [] { return std::vector<ip::address>{}; };
  none.port_mappings = [] { return Texts{}; };
  none.udp_mux = [](std::chrono::milliseconds) -> boost::asio::awaitable<Texts> { co_return Texts{}; };
  none.stun = [](std::chrono::milliseconds) -> boost::asio::awaitable<std::optional<ip::udp::endpoint>> {
    co_return std::nullopt;
  };
  none.observed = [] { return std::optional<std::string>(); };
  const auto got = collect(none, {"seed:1"}, 17582);
  EXPECT_TRUE(got.lan.empty());
  EXPECT_EQ(got.wan, (Texts{"seed:1"}));
  // No client: no observed address is asked for.
  EXPECT_EQ(collect(HostSignalSources{}, {}, 17582).wan, Texts{});
}

TEST(HostSignalAddrs, TheSystemSourcesAnswerWithoutAHost) {
  // Nothing hosts here: no multiplexer, no STUN answer cached; the call still returns, and
  // lists this machine's interface addresses with the port.
  const auto got = collect(system_host_signal_sources(std::make_shared<CloudCaches>(), nullptr), {}, 17582);
  for (const auto& lan : got.lan) EXPECT_TRUE(lan.ends_with(":17582")) << lan;
}

}  // namespace
}  // namespace tavo::remote::cloud
