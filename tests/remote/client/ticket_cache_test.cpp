#include "remote/client/ticket_cache.hpp"

#include <gtest/gtest.h>

namespace tavo::remote::client {
namespace {

using Clock = ReconnectTicketCache::Clock;
using std::chrono::seconds;

TEST(ReconnectTicketCache, TicketsAreUsableForJustUnderADayAndKeptForOne) {
  const auto t0 = Clock::time_point{} + std::chrono::hours(1000);
  ReconnectTicketCache cache;
  cache.store("t1", "10.0.0.5:17582", "host-1", false, t0);
  struct Case {
    seconds age;
    bool usable;
  };
  for (const Case c : {Case{seconds(0), true}, Case{seconds(85'799), true}, Case{seconds(85'800), false}}) {
    SCOPED_TRACE(c.age.count());
    EXPECT_EQ(cache.lookup("hid:host-1", t0 + c.age).has_value(), c.usable);
    EXPECT_EQ(cache.lookup("ep:10.0.0.5:17582", t0 + c.age).has_value(), c.usable);
  }
  // An unusable entry stays until a store prunes it at 24 h.
  cache.store("t2", "", "other", false, t0 + seconds(86'399));
  EXPECT_EQ(cache.size(), 3U);
  cache.store("t3", "", "other", false, t0 + seconds(86'400));
  EXPECT_EQ(cache.size(), 1U);
}

TEST(ReconnectTicketCache, StoreKeysFollowTheConnection) {
  struct Case {
    const char* name;
    const char* ticket;
    const char* address;
    const char* host;
    bool relay;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"direct", "t", " 10.0.0.5:17582 ", " host-1 ", false, {"ep:10.0.0.5:17582", "hid:host-1"}},
      {"relay", "t", "wss://relay/v1/relay/s", "host-1", true, {"hid:host-1"}},
      {"address with a query", "t", "wss://r/x?token=1", "host-1", false, {"hid:host-1"}},
      {"no host id", "t", "10.0.0.5:1", "  ", false, {"ep:10.0.0.5:1"}},
      {"blank ticket", "  ", "10.0.0.5:1", "host-1", false, {}},
  };
  const auto now = Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReconnectTicketCache cache;
    cache.store(c.ticket, c.address, c.host, c.relay, now);
    EXPECT_EQ(cache.size(), c.keys.size());
    for (const auto& k : c.keys) EXPECT_EQ(cache.lookup(k, now), c.ticket) << k;
  }
}

TEST(ReconnectTicketCache, TheOldestEntryMakesRoom) {
  ReconnectTicketCache cache;
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < ReconnectTicketCache::kMaxEntries; ++i) {
    cache.store("t", "", "h" + std::to_string(i), false, t0 + seconds(i));
  }
  // Storing again under an existing key evicts nothing and refreshes its time.
  cache.store("again", "", "h0", false, t0 + seconds(1000));
  EXPECT_EQ(cache.size(), ReconnectTicketCache::kMaxEntries);
  EXPECT_EQ(cache.lookup("hid:h0", t0 + seconds(1000)), "again");
  // A new key evicts the oldest, now h1.
  cache.store("new", "", "h-new", false, t0 + seconds(1001));
  EXPECT_EQ(cache.size(), ReconnectTicketCache::kMaxEntries);
  EXPECT_FALSE(cache.lookup("hid:h1", t0 + seconds(1001)));
  EXPECT_TRUE(cache.lookup("hid:h0", t0 + seconds(1001)));
  EXPECT_TRUE(cache.lookup("hid:h-new", t0 + seconds(1001)));
}

TEST(ReconnectTicketCache, ClearRemovesBothKeysAndIgnoresBlanks) {
  ReconnectTicketCache cache;
  const auto now = Clock::now();
  cache.store("t", "10.0.0.5:1", "host-1", false, now);
  cache.clear(" ", " ");
  EXPECT_EQ(cache.size(), 2U);
  cache.clear(" 10.0.0.5:1 ", "");
  EXPECT_FALSE(cache.lookup("ep:10.0.0.5:1", now));
  EXPECT_TRUE(cache.lookup("hid:host-1", now));
  cache.clear("", "host-1");
  EXPECT_EQ(cache.size(), 0U);
}

}  // namespace
}  // namespace tavo::remote::client
