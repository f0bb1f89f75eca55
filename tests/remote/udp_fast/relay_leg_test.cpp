// The relay leg: relay URLs, endpoint resolution, the shared relay ids and bind MACs,
// relay session keys, and a leg opened towards a stand-in relay.

#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "proto/wire/le.hpp"
#include "remote/udp_fast/mux.hpp"
#include "remote/udp_fast/relay_leg.hpp"
#include "remote/udp_stream/udp_test_support.hpp"

namespace tavo::remote::udp_fast {
namespace {

using namespace udp_test;
namespace le = proto::wire::le;

TEST(RelayWsInfo, Table) {
  struct Case {
    std::string_view url;
    std::optional<RelayWsInfo> info;
  };
  const Case cases[] = {
      {"wss://198.51.100.4:8443/v1/relay/abc?token=a%2Fb", RelayWsInfo{"abc", 8443, "a/b"}},
      {"wss://198.51.100.4/v1/relay/abc?token=x", RelayWsInfo{"abc", 443, "x"}},
      {"ws://relay.example/v1/relay/abc", RelayWsInfo{"abc", 80, ""}},
      {"relay.example/v1/relay/abc", RelayWsInfo{"abc", 17690, ""}},
      {" wss://[2001:db8::1]:9443/v1/relay/s2 ", RelayWsInfo{"s2", 9443, ""}},
      {"wss://relay.example:+8443/v1/relay/s", RelayWsInfo{"s", 8443, ""}},
      {"wss://relay.example:99999/v1/relay/s", RelayWsInfo{"s", 443, ""}},  // malformed: the default
      {"wss://h/v1/relay/s?role=host&token = t1 &token=t2", RelayWsInfo{"s", 443, "t1"}},
      {"wss://h/v1/relay/s?role=host", RelayWsInfo{"s", 443, ""}},
      {"wss://h/v2/relay/abc", std::nullopt},
      {"wss://h/v1/relay/?token=x", std::nullopt},
      {"wss://h/v1/relay", std::nullopt},
      {"wss://h", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(parse_relay_ws_info(c.url), c.info);
  }
}

TEST(ResolveUdpEndpoint, Table) {
  const auto ep = [](std::string_view ip, std::uint16_t port) {
    return udp::UdpEndpoint(asio::ip::make_address(ip), port);
  };
  struct Case {
    std::string_view text;
    std::uint16_t port;
    std::optional<udp::UdpEndpoint> addr;
  };
  const Case cases[] = {
      {"udp://[2001:db8::1]:9", 7000, ep("2001:db8::1", 7000)},
      {"wss://198.51.100.4/v1/relay/x", 443, ep("198.51.100.4", 443)},
      {"ws://198.51.100.4:80/v1/relay/x", 17690, ep("198.51.100.4", 17690)},
      {"198.51.100.4", 5, ep("198.51.100.4", 5)},
      {"[2001:db8::2]/path", 6, ep("2001:db8::2", 6)},
      {"udp://198.51.100.4:9", 0, std::nullopt},
      {"", 5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(resolve_udp_endpoint_addr(c.text, c.port), c.addr);
  }
  // A name goes to the system resolver.
  auto local = resolve_udp_endpoint_addr("ws://localhost:1/v1/relay/x", 4000);
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->address().is_loopback());
  EXPECT_EQ(local->port(), 4000);
}

TEST(RelayIds, SharedDerivations) {
  EXPECT_EQ(derive_relay_udp_session_id("abc"), derive_relay_udp_session_id("  abc\n"));
  EXPECT_NE(derive_relay_udp_session_id("abc"), derive_relay_udp_session_id("abd"));
  // The id is the digest's first eight bytes, little-endian.
  Sha256 h;
  h.update(std::string(kRelayIdLabel) + "abc");
  const auto digest = h.finish();
  EXPECT_EQ(derive_relay_udp_session_id("abc"), le::u64(digest.data()));

  EXPECT_EQ(derive_relay_udp_bind_mac(true, " s ", " t "), derive_relay_udp_bind_mac(true, "s", "t"));
  EXPECT_NE(derive_relay_udp_bind_mac(true, "s", "t"), derive_relay_udp_bind_mac(false, "s", "t"));
  EXPECT_NE(derive_relay_udp_bind_mac(true, "s", "t"), derive_relay_udp_bind_mac(true, "s", "u"));

  const auto a = *generate_relay_udp_session_key("abc");
  const auto b = *generate_relay_udp_session_key("abc");
  EXPECT_EQ(a.session_id, derive_relay_udp_session_id("abc"));
  EXPECT_EQ(udp::session_id_of_key(a.key), a.session_id);
  EXPECT_TRUE(std::equal(a.key.begin(), a.key.begin() + 8, b.key.begin()));
  EXPECT_FALSE(std::equal(a.key.begin() + 8, a.key.end(), b.key.begin() + 8));
  EXPECT_EQ(a.key_hex, hex_encode(a.key));

  const auto bind = build_relay_bind_datagram(kRelayRoleHost, 0x1122334455667788ULL, 1'000'000,
                                              derive_relay_udp_bind_mac(true, "s", "t"));
  EXPECT_EQ(hex_encode(std::span(bind).first(20)), "545605018877665544332211" "40420f0000000000");
}

TEST(RelayLeg, BindsThenCarriesSessions) {
  auto rt = std::move(*Runtime::create(1));
  const bool ran = run_in_fresh_netns([&] {
    RawUdpPeer relay;
    net::NetCaches caches;
    const auto meter = caches.relay_meters.get_or_create("sid7", "host");
    const auto info = *parse_relay_ws_info("ws://127.0.0.1:" + std::to_string(relay.endpoint().port()) +
                                           "/v1/relay/sid7__media_2?token=tok");
    auto leg = start_relay_leg_to(rt->executor(), info, relay.endpoint(), caches);
    ASSERT_TRUE(leg);
    ASSERT_TRUE(leg->relay());
    EXPECT_EQ(leg->relay()->relay_session_id, "sid7__media_2");
    EXPECT_EQ(leg->relay()->byte_meter, meter);  // metered under the base session id
    EXPECT_FALSE(leg->socket_v6());

    // Four opening binds.
    const auto mac = derive_relay_udp_bind_mac(true, "sid7__media_2", "tok");
    const auto relay_id = derive_relay_udp_session_id("sid7__media_2");
    for (std::uint64_t seq = kRelayLegFirstBind; seq < kRelayLegFirstBind + 4; ++seq) {
      auto d = relay.recv();
      ASSERT_TRUE(d);
      const auto expected = build_relay_bind_datagram(kRelayRoleHost, relay_id, seq, mac);
      EXPECT_EQ(d->bytes, std::vector<std::uint8_t>(expected.begin(), expected.end()));
    }
    // A session on the leg keeps its own binds going, counting from 1.
    const auto key = *generate_relay_udp_session_key(leg->relay()->relay_session_id);
    auto session = *leg->register_session(key.key);
    for (std::uint64_t seq = 1; seq <= 2; ++seq) {
      auto d = relay.recv();
      ASSERT_TRUE(d);
      EXPECT_EQ(d->bytes[2], udp::kind::relay_bind);
      EXPECT_EQ(le::u64(&d->bytes[4]), relay_id);
      EXPECT_EQ(le::u64(&d->bytes[12]), seq);
    }
    // The relay forwards the controller's probe; the leg answers through the relay, and
    // what it opened counts on the relay's meter.
    auto controller = *udp::TrpUdpCipher::create(key.key);
    const auto probe = *udp::seal_client_probe_with_rx_state(*controller, 5, 1);
    relay.send_to(probe, udp::UdpEndpoint(asio::ip::address_v4::loopback(), leg->local_port()));
    auto echo = relay.recv_type(udp::kind::probe_echo);
    ASSERT_TRUE(echo);
    EXPECT_EQ(meter->rx_bytes.load(), probe.size());
    EXPECT_TRUE(session.handle->is_active());
    leg->close();
  });
  if (!ran) GTEST_SKIP() << "network namespaces are not permitted here";
}

TEST(RelayLeg, AClosedLegSendsNoMoreBinds) {
  auto rt = std::move(*Runtime::create(1));
  const bool ran = run_in_fresh_netns([&] {
    RawUdpPeer relay;
    const auto info = *parse_relay_ws_info("ws://127.0.0.1:" + std::to_string(relay.endpoint().port()) +
                                           "/v1/relay/sid8?token=tok");
    const auto started = std::chrono::steady_clock::now();
    net::NetCaches caches;
    auto leg = start_relay_leg_to(rt->executor(), info, relay.endpoint(), caches);
    ASSERT_TRUE(leg);
    auto first = relay.recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(le::u64(&first->bytes[12]), kRelayLegFirstBind);
    leg->close();
    leg.reset();
    // A loaded machine may have reached the close after later binds were due: those may
    // still arrive, and no bind that fell due after the close. The rest would all have left
    // within 725 ms of the start.
    const auto open_for = std::chrono::steady_clock::now() - started;
    constexpr std::array<std::chrono::milliseconds, 4> kDueAfter = {0ms, 75ms, 275ms, 725ms};
    while (auto late = relay.recv(1500ms)) {
      const std::uint64_t index = le::u64(&late->bytes[12]) - kRelayLegFirstBind;
      ASSERT_LT(index, kDueAfter.size());
      EXPECT_LE(kDueAfter[index], open_for) << "bind " << index << " left after the leg closed";
    }
  });
  if (!ran) GTEST_SKIP() << "network namespaces are not permitted here";
}

}  // namespace
}  // namespace tavo::remote::udp_fast
