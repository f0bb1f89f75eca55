#include "remote/net/physical_dns.hpp"

#include <gtest/gtest.h>

#include "remote/net/net_test_support.hpp"
#include "base/use_nothrow.hpp"

namespace tavo::remote::net::net_test {
namespace {

using udp = asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

/// A record pointing back at the question name, with `type` and `data`.
void answer(Bytes& b, std::uint16_t type, const Bytes& data) {
  b.insert(b.end(), {0xC0, 0x0C});
  put16(b, type);
  put16(b, 1);
  b.insert(b.end(), {0, 0, 0, 60});
  put16(b, static_cast<std::uint16_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
}

/// A reply to `query` with the given A addresses (and a CNAME first when asked).
Bytes reply_to(const Bytes& query, const std::vector<std::string>& addrs, bool cname = false,
               std::uint8_t flags_hi = 0x81, std::uint8_t flags_lo = 0x80) {
  Bytes r(query.begin(), query.end());
  r[2] = flags_hi;
  r[3] = flags_lo;
  const std::size_t count = addrs.size() + (cname ? 1 : 0);
  r[6] = static_cast<std::uint8_t>(count >> 8);
  r[7] = static_cast<std::uint8_t>(count);
  if (cname) answer(r, 5, {3, 'c', 'd', 'n', 0});
  for (const auto& a : addrs) {
    const auto b = asio::ip::make_address_v4(a).to_bytes();
    answer(r, 1, Bytes(b.begin(), b.end()));
  }
  return r;
}

std::string addrs_of(const std::optional<std::vector<asio::ip::address_v4>>& r) {
  if (!r) return "none";
  std::string out;
  for (const auto& a : *r) out += (out.empty() ? "" : " ") + a.to_string();
  return out;
}

TEST(PhysicalDns, BuildsTheQuery) {
  const auto q = build_dns_a_query(" relay-a. ", 0xBEEF);
  ASSERT_TRUE(q);
  const Bytes expected = {0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                          7, 'r', 'e', 'l', 'a', 'y', '-', 'a', 0, 0, 1, 0, 1};
  EXPECT_EQ(*q, expected);
  for (std::string_view bad : {"relay-a..b", "10.1.2.3", "", "...", "::1", "a:b"}) {
    EXPECT_FALSE(build_dns_a_query(bad, 1)) << bad;
  }
  EXPECT_FALSE(build_dns_a_query(std::string(64, 'a') + ".example", 1));
  EXPECT_TRUE(build_dns_a_query(std::string(63, 'a') + ".example", 1));
}

TEST(PhysicalDns, ReadsOnlyAnswersToTheQuery) {
  const Bytes q = *build_dns_a_query("relay.example", 0x1234);
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back("203.0.113." + std::to_string(i));
  Bytes wrong_id = reply_to(q, {"203.0.113.7"});
  wrong_id[1] ^= 1;
  Bytes other_name = reply_to(*build_dns_a_query("evil.example", 0x1234), {"203.0.113.7"});
  Bytes cut = reply_to(q, {"203.0.113.7", "203.0.113.8"});
  cut.resize(cut.size() - 3);
  struct Case {
    std::string name;
    Bytes reply;
    std::string addrs;
  };
  const Case kCases[] = {
      {"cname then two", reply_to(q, {"203.0.113.7", "203.0.113.8"}, true), "203.0.113.7 203.0.113.8"},
      {"placeholder only", reply_to(q, {"198.18.0.25"}), ""},
      {"private dropped", reply_to(q, {"10.0.0.1", "203.0.113.9"}), "203.0.113.9"},
      {"first eight", reply_to(q, twelve),
       "203.0.113.1 203.0.113.2 203.0.113.3 203.0.113.4 203.0.113.5 203.0.113.6 203.0.113.7 203.0.113.8"},
      {"duplicate once", reply_to(q, {"203.0.113.7", "203.0.113.7"}), "203.0.113.7"},
      {"broken off after a good record", cut, "203.0.113.7"},
      {"wrong id", wrong_id, "none"},
      {"not a response", reply_to(q, {"203.0.113.7"}, false, 0x01), "none"},
      {"error code", reply_to(q, {"203.0.113.7"}, false, 0x81, 0x83), "none"},
      {"another question", other_name, "none"},
      {"too short", Bytes(q.begin(), q.begin() + 11), "none"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(addrs_of(read_dns_a_reply(c.reply, q)), c.addrs);
  }
}

class PhysicalDnsNet : public NetTest {};

/// A resolver on loopback that first has a forger answer from another port, then answers
/// itself after `delay` (or never, without `addrs`).
asio::awaitable<std::optional<std::vector<TcpEndpoint>>> ask_fake_resolver(
    std::optional<std::vector<std::string>> addrs, std::chrono::milliseconds wait) {
  const auto ex = co_await asio::this_coro::executor;
  udp::socket resolver(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::socket forger(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto serve = [&]() -> asio::awaitable<void> {
    Bytes q(512);
    udp::endpoint from;
    auto [ec, n] = co_await resolver.async_receive_from(asio::buffer(q), from, use_nothrow);
    if (ec) co_return;
    q.resize(n);
    const std::vector<std::string> forged_addrs(1, "192.0.2.66");
    const Bytes forged = reply_to(q, forged_addrs);
    co_await forger.async_send_to(asio::buffer(forged), from, asio::use_awaitable);
    co_await sleep_for(50ms);
    if (addrs) co_await resolver.async_send_to(asio::buffer(reply_to(q, *addrs)), from, asio::use_awaitable);
  };
  const std::vector<udp::endpoint> resolvers(1, resolver.local_endpoint());
  net::InterfaceBind egress;
  egress.addr = asio::ip::address_v4::loopback();
  auto ask = [&]() -> asio::awaitable<std::optional<std::vector<TcpEndpoint>>> {
    co_return co_await resolve_real_ipv4_via_physical_dns("relay.example", 443, egress, wait, resolvers);
  };
  auto got = co_await (serve() && ask());
  co_return got;
}

TEST_F(PhysicalDnsNet, TakesTheAskedResolversAnswerNotAForgery) {
  const auto got = run(ask_fake_resolver(std::vector<std::string>(1, "203.0.113.7"), 2000ms));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front(), TcpEndpoint(asio::ip::make_address_v4("203.0.113.7"), 443));
}

TEST_F(PhysicalDnsNet, NoAnswerInTimeGivesNothing) {
  EXPECT_FALSE(run(ask_fake_resolver(std::nullopt, 150ms)));
}

}  // namespace
}  // namespace tavo::remote::net::net_test
