#include "remote/net/relay_meter.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "proto/records/relay_transport_caps.hpp"

namespace tavo::remote::net {
namespace {

TEST(RelayMeter, ExtractsSessionAndRoleFromRelayUrls) {
  struct Case {
    std::string_view url;
    std::optional<RelaySessionRole> out;
  };
  const Case kCases[] = {
      {"wss://r.example/v1/relay/abc__media_2/?token=a&sig=b&ROLE=Controller",
       RelaySessionRole{"abc", "controller"}},
      {"wss://r.example/v1/relay/abc?role=host", RelaySessionRole{"abc", "host"}},
      {"wss://r.example/v1/relay/abc?role=host&role=controller", RelaySessionRole{"abc", "controller"}},
      {"wss://r.example/v1/relay/a/b?role=host", RelaySessionRole{"a/b", "host"}},
      {"wss://r.example/v1/relay/abc?role=viewer", std::nullopt},
      {"wss://r.example/v1/relay/abc", std::nullopt},
      {"wss://r.example/v1/relay//?role=host", std::nullopt},
      {"wss://r.example/v2/relay/abc?role=host", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(extract_relay_base_session_and_role(c.url), c.out);
  }
}

TEST(RelayMeter, RegistryHandsOutOneMeterPerSessionAndRole) {
  RelayMeterRegistry reg;
  auto m = reg.get_or_create(" s1 ", "host");
  EXPECT_EQ(reg.lookup("s1", "host"), m);
  EXPECT_EQ(reg.lookup("s1", "controller"), nullptr);
  reg.remove("s1", "host");
  EXPECT_EQ(reg.lookup("s1", "host"), nullptr);
  m->rx_bytes += 5;  // holders keep counting into a removed meter
  EXPECT_EQ(m->rx_bytes.load(), 5u);
}

TEST(RelayMeter, ConcurrentCreatorsShareTheMeter) {
  RelayMeterRegistry reg;
  std::vector<std::shared_ptr<RelayByteMeter>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = reg.get_or_create("same", "controller"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& m : got) EXPECT_EQ(m, got[0]);
  EXPECT_EQ(reg.size(), 1u);
}

TEST(RelayMeter, PrunesOnlyIdleOldMetersAt512) {
  RelayMeterRegistry reg;
  const auto old = std::chrono::steady_clock::now() - std::chrono::seconds(31);
  for (int i = 0; i < 600; ++i) reg.get_or_create("s" + std::to_string(i), "host");
  EXPECT_EQ(reg.size(), 600u);  // young meters are never pruned
  for (int i = 0; i < 300; ++i) {
    auto m = reg.lookup("s" + std::to_string(i), "host");
    m->created_at = old;
    if (i >= 200) m->active_streams = 1;  // old but in use: kept
  }
  reg.get_or_create("new", "host");
  EXPECT_EQ(reg.size(), 401u);
  EXPECT_EQ(reg.lookup("s0", "host"), nullptr);
  EXPECT_NE(reg.lookup("s250", "host"), nullptr);
}

TEST(RelayTransportCapabilities, ReadsTheHeaderRecord) {
  using proto::records::read_relay_transport_capabilities;
  const auto caps = read_relay_transport_capabilities(
      R"({"protocol_version":2,"max_parallel_lanes":4,"supports_raw_stream":true,)"
      R"("supports_udp_fast":false,"supports_diag_speedtest":true,"socket_buf_mb":8} )");
  ASSERT_TRUE(caps) << caps.error();
  EXPECT_EQ(caps->max_parallel_lanes, 4);
  EXPECT_FALSE(caps->effective_session_kbps);
  EXPECT_FALSE(read_relay_transport_capabilities(R"({"protocol_version":2})"));
  EXPECT_FALSE(read_relay_transport_capabilities("not json"));
  // The array form may leave out the session rate, the one defaulted key.
  const auto short_form = read_relay_transport_capabilities("[2,4,true,false,true,8]");
  ASSERT_TRUE(short_form) << short_form.error();
  EXPECT_EQ(short_form->socket_buf_mb, 8u);
  EXPECT_FALSE(short_form->effective_session_kbps);
  EXPECT_EQ(read_relay_transport_capabilities("[2,4,true,false,true,8,900]").value().effective_session_kbps, 900u);
  EXPECT_EQ(read_relay_transport_capabilities("[2,4,true,false,true]").error(),
            "invalid length 5, expected struct RelayTransportCapabilities with 7 elements at line 1 column 21");
}

}  // namespace
}  // namespace tavo::remote::net
