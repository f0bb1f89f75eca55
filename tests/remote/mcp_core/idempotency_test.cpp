#include "remote/mcp_core/idempotency.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <thread>

#include "remote/mcp_core/json_text.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace json = boost::json;

ArgsDigest digest_of(const char* args) { return compute_canonical_args_digest("tavo_exec_command", json::parse(args)); }

struct Fixture {
  std::uint64_t now = 1'000'000;
  McpIdemStore store{[this] { return now; }};

  IdemClaimGuard claim(std::string_view key, const ArgsDigest& d) {
    auto outcome = store.claim(key, d, now);
    auto* claimed = std::get_if<IdemClaimed>(&outcome);
    if (!claimed) throw std::runtime_error("not claimed");
    return std::move(claimed->guard);
  }
};

TEST(McpIdempotency, DigestIgnoresOrderAndTheTopLevelKeyOnly) {
  EXPECT_EQ(digest_of(R"({"a":1,"b":[1,{"y":2,"x":1}]})"), digest_of(R"({ "b" : [1,{"x":1,"y":2}], "a":1 })"));
  EXPECT_EQ(digest_of(R"({"a":1,"idem_key":"k1"})"), digest_of(R"({"a":1,"idem_key":"k2"})"));
  EXPECT_EQ(digest_of(R"({"a":1,"idem_key":"k1"})"), digest_of(R"({"a":1})"));
  EXPECT_NE(digest_of(R"({"a":{"idem_key":"k1"}})"), digest_of(R"({"a":{"idem_key":"k2"}})"));
  EXPECT_NE(digest_of(R"({"a":1})"), digest_of(R"({"a":1.0})"));
  EXPECT_NE(digest_of(R"({"a":"1"})"), digest_of(R"({"a":1})"));
  EXPECT_NE(compute_canonical_args_digest("tavo_a", json::parse("{}")),
            compute_canonical_args_digest("tavo_b", json::parse("{}")));
  // The digest is the hash of the name and the canonical value's compact text.
  const json::value args = json::parse(R"({"z":[{"idem_key":1}],"idem_key":"x","a":"\u00e9"})");
  const json::value canonical = canonicalize_json_without_idem_at_depth(args, 0);
  EXPECT_EQ(compact_json(canonical), R"({"a":"é","z":[{"idem_key":1}]})");
  EXPECT_EQ(compute_canonical_args_digest("t", args), sha256("t:" + compact_json(canonical)));
}

TEST(McpIdempotency, TransitionsOfOneKey) {
  Fixture f;
  const auto d = digest_of(R"({"a":1})");
  const auto other = digest_of(R"({"a":2})");
  {
    auto guard = f.claim("k", d);
    EXPECT_TRUE(std::holds_alternative<IdemInFlight>(f.store.claim("k", d, f.now)));
    EXPECT_TRUE(std::holds_alternative<IdemConflict>(f.store.claim("k", other, f.now)));
    std::move(guard).complete(IdemDeliveryState::Delivered, false, json::parse(R"({"ok":true})"));
  }
  auto replay = f.store.claim("k", d, f.now);
  ASSERT_TRUE(std::holds_alternative<IdemReplay>(replay));
  EXPECT_EQ(std::get<IdemReplay>(replay).result, json::parse(R"({"ok":true})"));
  EXPECT_TRUE(std::holds_alternative<IdemConflict>(f.store.claim("k", other, f.now)));

  // Not delivered: the next claim runs the call again, in place.
  {
    auto guard = f.claim("n", d);
    std::move(guard).complete(IdemDeliveryState::NotDelivered, false, nullptr);
  }
  f.claim("n", d);  // dropped uncompleted: indeterminate and dirty
  auto dirty = f.store.claim("n", d, f.now);
  ASSERT_TRUE(std::holds_alternative<IdemIndeterminateDirty>(dirty));
  EXPECT_TRUE(std::get<IdemIndeterminateDirty>(dirty).dirty);
  {
    auto guard = f.claim("clean", d);
    std::move(guard).complete(IdemDeliveryState::Indeterminate, false, nullptr);
  }
  EXPECT_FALSE(std::get<IdemIndeterminateDirty>(f.store.claim("clean", d, f.now)).dirty);
}

TEST(McpIdempotency, RetentionAndEviction) {
  Fixture f;
  const auto d = digest_of("{}");
  {
    auto guard = f.claim("old", d);
    std::move(guard).complete(IdemDeliveryState::Acked, false, json::value("r"));
  }
  f.now += kIdemRetentionMs;  // exactly five minutes: still replayed
  EXPECT_TRUE(std::holds_alternative<IdemReplay>(f.store.claim("old", d, f.now)));
  f.now += 1;  // one millisecond more: forgotten, the call runs again
  EXPECT_TRUE(std::holds_alternative<IdemClaimed>(f.store.claim("old", d, f.now)));

  // Full of completed entries: a new key evicts the oldest completed one.
  Fixture full;
  for (std::size_t i = 0; i < kIdemStoreCapacity; ++i) {
    auto guard = full.claim("k" + std::to_string(i), d);
    std::move(guard).complete(IdemDeliveryState::Acked, false, nullptr);
  }
  full.claim("new", d).complete(IdemDeliveryState::Acked, false, nullptr);
  EXPECT_EQ(full.store.size(), kIdemStoreCapacity);
  EXPECT_TRUE(std::holds_alternative<IdemClaimed>(full.store.claim("k0", d, full.now)));

  // Full of in-flight entries: the front one goes, and its guard completes nothing.
  Fixture busy;
  std::vector<IdemClaimGuard> guards;
  for (std::size_t i = 0; i < kIdemStoreCapacity; ++i) guards.push_back(busy.claim("b" + std::to_string(i), d));
  auto late = busy.claim("late", d);
  std::move(guards.front()).complete(IdemDeliveryState::Acked, false, json::value("lost"));
  EXPECT_TRUE(std::holds_alternative<IdemClaimed>(busy.store.claim("b0", d, busy.now)));
  EXPECT_TRUE(std::holds_alternative<IdemInFlight>(busy.store.claim("late", d, busy.now)));
}

TEST(McpIdempotency, ClearedStoreOutlivesItsGuards) {
  Fixture f;
  const auto d = digest_of("{}");
  auto guard = f.claim("k", d);
  f.store.clear();
  std::move(guard).complete(IdemDeliveryState::Acked, false, json::value(1));
  EXPECT_EQ(f.store.size(), 0u);
}

// Many threads claiming one new key: exactly one runs, every other sees it in flight.
TEST(McpIdempotency, ConcurrentClaimsOfOneKey) {
  Fixture f;
  const auto d = digest_of("{}");
  std::atomic<int> claimed{0}, in_flight{0};
  std::vector<std::optional<IdemClaimGuard>> guards(8);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (std::size_t t = 0; t < guards.size(); ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      auto outcome = f.store.claim("same", d, f.now);
      if (auto* c = std::get_if<IdemClaimed>(&outcome)) {
        guards[t].emplace(std::move(c->guard));
        ++claimed;
      } else if (std::holds_alternative<IdemInFlight>(outcome)) {
        ++in_flight;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(claimed.load(), 1);
  EXPECT_EQ(in_flight.load(), 7);
}

TEST(McpIdempotency, StateTexts) {
  EXPECT_EQ(idem_state_json_text(IdemDeliveryState::NotDelivered), "not_delivered");
  EXPECT_EQ(idem_state_text_form(IdemDeliveryState::NotDelivered), "NotDelivered");
  EXPECT_EQ(idem_state_json_text(IdemDeliveryState::Indeterminate), "indeterminate");
  EXPECT_EQ(idem_state_text_form(IdemDeliveryState::Acked), "Acked");
}

}  // namespace
}  // namespace tavo::remote::mcp_core
