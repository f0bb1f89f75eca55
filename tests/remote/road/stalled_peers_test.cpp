// Peers that stop after the E2EE key exchange, against the host server with a PIN set and
// our real controller beside them: sixteen stalls from one address (its cap on connections
// not yet admitted) hold their places for the whole window a host with a way in gives, cost
// the host next to no processor time meanwhile, and a controller from another address logs
// in at once throughout.

#include <sys/resource.h>

#include <vector>

#include "remote/e2ee/handshake.hpp"
#include "remote/road/real_client_fixture.hpp"
#include "remote/ws/frame.hpp"
#include "support/raw_conn.hpp"

namespace tavo::test {
namespace {

// The host's windows before admission, shortened from 36 s and 8 s with their shape kept:
// the one of a host without a way in ends long before the one that applies here.
constexpr std::chrono::milliseconds kStallWindow{4000};
constexpr std::chrono::milliseconds kStallNoWayInWindow{900};
constexpr int kStallsPerAddress = 16;
constexpr std::chrono::milliseconds kBetweenLogins{250};
constexpr std::chrono::milliseconds kStallCpuBudget{200};

// Upgrades "/trp", sends the 34-byte E2EE init and reads the host's 34-byte reply; the
// connection then says nothing more.
bool exchange_keys(RawConn& c) {
  if (!c.ok()) return false;
  c.send(upgrade_request("/trp"));
  const std::string head = c.head();
  const std::size_t end = head.find("\r\n\r\n");
  if (!head.starts_with("HTTP/1.1 101") || end == std::string::npos) return false;
  std::string reply = head.substr(end + 4);  // what came after the head
  auto hs = remote::e2ee::E2eeClientHandshake::start();
  if (!hs) return false;
  c.send(remote::ws::encode_ws_frame(remote::ws::opcode::binary, hs->init_frame(),
                                     std::array<std::uint8_t, 4>{9, 8, 7, 6}));
  // An unmasked binary frame: 0x82, its length, then 0x7E 0x02 and the host's key.
  constexpr std::size_t kReply = 2 + remote::e2ee::kHandshakeFrameSize;
  if (c.read_at_least(kReply, reply, 5s) != RawConn::Read::data || reply.size() != kReply) return false;
  auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(reply[i]); };
  return at(0) == 0x82 && at(1) == remote::e2ee::kHandshakeFrameSize && at(2) == 0x7E && at(3) == 0x02;
}

// User and system time of the whole process so far.
std::chrono::microseconds process_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

class StalledPeers : public RealClientTest {
 protected:
  void SetUp() override {
    RealClientTest::SetUp();
    options_.timings.pre_auth = kStallWindow;
    options_.timings.pre_auth_no_method = kStallNoWayInWindow;
  }

  struct Stall {
    RawConn conn;
    std::chrono::steady_clock::time_point opened;
  };
  // As many stalls as one address may hold, from 127.0.0.2; a further one is refused.
  std::vector<Stall> open_stalls() {
    std::vector<Stall> stalls;
    for (int i = 0; i < kStallsPerAddress; ++i) {
      Stall s{RawConn(port_, "127.0.0.2"), std::chrono::steady_clock::now()};
      EXPECT_TRUE(exchange_keys(s.conn)) << "stall " << i;
      stalls.push_back(std::move(s));
    }
    RawConn over(port_, "127.0.0.2");
    EXPECT_FALSE(exchange_keys(over)) << "the stalls do not fill their address's places";
    return stalls;
  }
  // Whether a stall has ended, failing when one ended before its window.
  static bool any_ended(std::vector<Stall>& stalls) {
    bool ended = false;
    for (auto& s : stalls) {
      if (!s.conn.closed_within(0ms)) continue;
      ended = true;
      EXPECT_GE(std::chrono::steady_clock::now() - s.opened, kStallWindow) << "a stall ended before its window";
    }
    return ended;
  }
};

TEST_F(StalledPeers, SixteenAfterTheKeyExchangeCostTheHostLittleAndKeepNoOneOut) {
  ASSERT_TRUE(start());
  // Alone, for their whole window: what the process spends is the host's for them.
  {
    auto stalls = open_stalls();
    const auto cpu = process_cpu();
    const auto from = std::chrono::steady_clock::now();
    ASSERT_TRUE(stalls.front().conn.closed_within(kStallWindow + 20s));
    const auto spent = process_cpu() - cpu;
    const auto took = std::chrono::steady_clock::now() - from;
    EXPECT_TRUE(any_ended(stalls));
    for (auto& s : stalls) EXPECT_TRUE(s.conn.closed_within(20s));
    EXPECT_LT(spent, kStallCpuBudget)
        << "over " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  // Opened again at once, with a controller from 127.0.0.1 logging in until they end.
  auto stalls = open_stalls();
  std::chrono::steady_clock::duration slowest{0};
  int logins = 0;
  while (!any_ended(stalls)) {
    const auto asked = std::chrono::steady_clock::now();
    auto s = connect(request("246810"));
    ASSERT_TRUE(s) << "login " << logins << ": " << s.error();
    slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
    (*s)->disconnect();
    ++logins;
    (void)stalls.front().conn.closed_within(kBetweenLogins);
  }
  for (auto& s : stalls) EXPECT_TRUE(s.conn.closed_within(20s));
  EXPECT_LT(slowest, 1s) << "the slowest of " << logins << " logins";
}

}  // namespace
}  // namespace tavo::test
