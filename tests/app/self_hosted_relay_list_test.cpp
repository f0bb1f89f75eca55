// The self-hosted relay list runs its edits one at a time: edits from many threads at
// once each find the entries the others wrote.
#include "app/state/self_hosted_relay_list.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.hpp"
#include "remote/cloud/self_hosted_registry.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app {
namespace {

TEST(SelfHostedRelayList, ConcurrentEditsKeepEveryEntry) {
  test::TempDir dir("tavo-relay-list");
  remote::cloud::SelfHostedAuthorities trusted;
  SelfHostedRelayList list(dir.path(), trusted);
  constexpr int kThreads = 6;
  constexpr int kEditsEach = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(start_thread("tavo-test-edit", [&list, t] {
      for (int i = 0; i < kEditsEach; ++i) {
        const std::string name = "relay-" + std::to_string(t) + "-" + std::to_string(i);
        auto node = proto::cloud::new_self_hosted_relay_node(name, "wss://relay.example:8443",
                                                             std::string_view("relay-list-key-42"), std::nullopt);
        ASSERT_TRUE(node) << node.error();
        const auto written = list.edit([&](SelfHostedRelayList::Relays& relays) { relays.push_back(*node); });
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(written->back().name, name);
      }
    }));
  }
  for (auto& t : threads) t.join();

  remote::cloud::SelfHostedAuthorities files_only;
  const auto stored = remote::cloud::read_self_hosted_relays(files_only, dir.path());
  ASSERT_TRUE(stored) << stored.error();
  std::set<std::string> names;
  for (const auto& relay : *stored) names.insert(relay.name);
  EXPECT_EQ(names.size(), std::size_t{kThreads * kEditsEach});

  // A removal is an edit like any other, and what it returns is what the file holds.
  const auto left = list.edit([](SelfHostedRelayList::Relays& relays) {
    std::erase_if(relays, [](const auto& r) { return r.name.starts_with("relay-0-"); });
  });
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), std::size_t{(kThreads - 1) * kEditsEach});
  EXPECT_EQ(remote::cloud::read_self_hosted_relays(files_only, dir.path()), left);
  EXPECT_EQ(list.load(), *left);
  // The list's writes made the relay's authority trusted in the set it was given.
  EXPECT_TRUE(trusted.trusts("wss://relay.example:8443/v1/relay/s"));
}

// The list is read once and again only when the file changed: a save by another writer (a
// second program on the data directory) is seen by the next load, and the trusted
// authorities follow whatever the load returned, read or kept.
TEST(SelfHostedRelayList, LoadsFollowTheFileAndKeepTheAuthoritiesTrusted) {
  test::TempDir dir("tavo-relay-list");
  remote::cloud::SelfHostedAuthorities trusted;
  SelfHostedRelayList list(dir.path(), trusted);
  EXPECT_TRUE(list.load().empty());
  auto node = proto::cloud::new_self_hosted_relay_node("elsewhere", "wss://other.example:9443",
                                                       std::string_view("relay-list-key-43"), std::nullopt);
  ASSERT_TRUE(node) << node.error();
  remote::cloud::SelfHostedAuthorities writer;
  ASSERT_TRUE(remote::cloud::save_self_hosted_relays(writer, dir.path(), {*node}));
  const auto seen = list.load();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.front().name, "elsewhere");
  trusted.trust_relays({});
  EXPECT_EQ(list.load(), seen);  // kept, and told to the authorities again
  EXPECT_TRUE(trusted.trusts("wss://other.example:9443/v1/relay/s"));
  ASSERT_TRUE(remote::cloud::save_self_hosted_relays(writer, dir.path(), {}));
  EXPECT_TRUE(list.load().empty());
  EXPECT_FALSE(trusted.trusts("wss://other.example:9443/v1/relay/s"));
}

}  // namespace
}  // namespace tavo::app
