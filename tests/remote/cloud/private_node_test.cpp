// The private node's small rules (the peer cache's key and freshness, the room URL, the
// slot loop's pauses) and the standby worker's slot loop over a
// scripted host: the pauses it records after failed, resting and paired slot sessions,
// and what its stop switch ends. The worker on our real host against a real relay is
// tested with the application (tests/app/private_cloud_e2e_test.cpp).
#include "remote/cloud/private_node.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "proto/cloud/read_cloud.hpp"
#include "remote/cloud/agent_test_support.hpp"
#include "remote/net/net_test_support.hpp"

namespace tavo::remote::cloud {
namespace {

namespace asio = boost::asio;
namespace pc = proto::cloud;
using namespace std::chrono_literals;
using agent_test::eventually;

TEST(PrivateNode, CacheKeyAndFreshness) {
  EXPECT_EQ(private_peers_cache_key(" ws://10.0.0.5:17690/// ", std::string_view("  key-0123456  ")),
            std::make_pair(std::string("ws://10.0.0.5:17690"), std::string("key-0123456")));
  EXPECT_EQ(private_peers_cache_key("ws://10.0.0.5:17690", std::nullopt).second, "");

  const auto t0 = std::chrono::steady_clock::now();
  pc::MeshNodeSummary node;
  node.device_id = "dev-cached";
  PrivateNodePeerCache cache;
  cache.store("wss://cache.example:1///", std::string_view(" key-for-cache "), {node}, t0);
  // Stored under one form, found under another that normalises to the same pair.
  const auto fresh = cache.fresh(" wss://cache.example:1", std::string_view("key-for-cache"), t0 + 29900ms);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->at(0).device_id, "dev-cached");
  EXPECT_FALSE(cache.fresh("wss://cache.example:1", std::string_view("key-for-cache"), t0 + 30s));
  EXPECT_FALSE(cache.fresh("wss://cache.example:1", std::string_view("other-key-1"), t0));
  EXPECT_FALSE(PrivateNodePeerCache{}.fresh("wss://cache.example:1", std::string_view("key-for-cache"), t0))
      << "each cache holds its own listings";
}

TEST(PrivateNode, RoomUrl) {
  EXPECT_EQ(private_node_room_url("wss://node.example:17690///", "123456789", "controller", "k y+/=0123"),
            "wss://node.example:17690/v1/relay/123456789?role=controller&token=k%20y%2B%2F%3D0123");

}

TEST(PrivateNode, SlotPausesDoubleToThirtySeconds) {
  const std::pair<int, int> rows[] = {{1, 180}, {2, 360}, {3, 720}, {8, 23040}, {9, 30000}, {40, 30000}};
  for (const auto& [failures, ms] : rows) {
    EXPECT_EQ(standby_slot_pause_after_failures(failures).count(), ms) << failures;
  }
}

TEST(PrivateNode, AnnouncementWithoutLanPortOrFlavour) {
  StandbyHostFacts facts{"dev-ann", "Phone", "ios", true, {}};
  const auto a = standby_announcement(facts, 0, proto::records::RemoteNodeKind::TavoVmInstance, std::nullopt);
  EXPECT_EQ(pc::write_self_hosted_peer_announce(a),
            R"({"device_id":"dev-ann","peer_code":")" + pc::derive_peer_code("dev-ann") +
                R"(","display_name":"Phone","os_platform":"ios","node_kind":"tavo_vm_instance","trp_port":0,"lan_addrs":[],"requires_pin":true,"targets":[]})");

  StandbySelfHostedConfig blank_room{"wss://n", "  ", std::string("key-0123456")};
  EXPECT_EQ(standby_room(blank_room, "dev-ann"), pc::derive_peer_code("dev-ann"));
  blank_room.room_id = " lobby ";
  EXPECT_EQ(standby_room(blank_room, "dev-ann"), "lobby");
}

// ---- The slot loop over a scripted host ---------------------------------------------------

enum class Slot { fail, rest, pair, idle };

/// A host whose slot sessions follow a script; the last step repeats. Paired and idle
/// sessions run until their idle stop is raised or the test releases them.
struct ScriptedHost {
  std::mutex mu;
  std::deque<Slot> script;
  int calls = 0;
  int facts_asked = 0;
  std::vector<std::string> urls;
  std::vector<std::shared_ptr<WatchFlag>> idle_stops;
  std::vector<std::chrono::milliseconds> pauses;
  std::shared_ptr<WatchFlag> release = std::make_shared<WatchFlag>();

  StandbyHost host(const std::shared_ptr<ScriptedHost>& self) {
    StandbyHost h;
    h.facts = [self] {
      std::lock_guard lock(self->mu);
      ++self->facts_asked;
      return StandbyHostFacts{"dev-standby", "Standby", "ios", true, {}};
    };
    h.serve_slot = [self](OneShot<bool>::Sender paired, std::string url,
                          std::shared_ptr<WatchFlag> idle_stop) -> asio::awaitable<Result<void>> {
      Slot step;
      {
        std::lock_guard lock(self->mu);
        ++self->calls;
        self->urls.push_back(url);
        self->idle_stops.push_back(idle_stop);
        step = self->script.front();
        if (self->script.size() > 1) self->script.pop_front();
      }
      if (step == Slot::fail) co_return fail(std::string("failed to dial relay tunnel: refused"));
      if (step == Slot::rest) co_return Result<void>{};
      if (step == Slot::pair) paired.send(true);
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!idle_stop->value() && !self->release->value() && std::chrono::steady_clock::now() < deadline) {
        co_await sleep_for(5ms);
      }
      co_return Result<void>{};
    };
    return h;
  }

  int call_count() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class StandbyWorker : public net::net_test::NetTest {
 protected:
  void TearDown() override {
    if (stop_) stop_->raise();
    if (scripted_) scripted_->release->raise();
    rt_.reset();  // joins every loop and slot session
  }

  std::shared_ptr<WatchFlag> start(std::deque<Slot> script, std::optional<std::string> key = "standby-key-1") {
    scripted_ = std::make_shared<ScriptedHost>();
    scripted_->script = std::move(script);
    StandbyWorkerInputs in;
    in.config = {"wss://node.example:17690//", "", key};
    in.host = scripted_->host(scripted_);
    in.http_clients = &http_clients_;
    in.on_pause = [s = scripted_](std::chrono::milliseconds pause) {
      std::lock_guard lock(s->mu);
      s->pauses.push_back(pause);
    };
    // The loops run on the test's runtime, as they do on the application's.
    stop_ = run([&]() -> asio::awaitable<std::shared_ptr<WatchFlag>> {
      co_return spawn_private_node_standby_worker(std::move(in));
    }());
    return stop_;
  }

  CloudHttpClients http_clients_;
  std::shared_ptr<ScriptedHost> scripted_;
  std::shared_ptr<WatchFlag> stop_;
};

TEST_F(StandbyWorker, FailedSlotsBackOffAndARestResetsTheCount) {
  start({Slot::fail, Slot::fail, Slot::fail, Slot::rest, Slot::fail, Slot::idle});
  ASSERT_TRUE(eventually([&] { return scripted_->call_count() >= 6; }, 30s));
  {
    std::lock_guard lock(scripted_->mu);
    const std::vector<std::chrono::milliseconds> expected{180ms, 360ms, 720ms, 50ms, 180ms};
    EXPECT_EQ(scripted_->pauses, expected);
    // One "/" before "v1", the room the host's peer code, the key in the join's token.
    EXPECT_EQ(scripted_->urls.front(), "wss://node.example:17690/v1/relay/" + pc::derive_peer_code("dev-standby") +
                                           "?role=host&token=standby-key-1");
  }
  // The idle sixth session leaves the room when the switch is raised; no seventh opens.
  stop_->raise();
  std::shared_ptr<WatchFlag> idle;
  {
    std::lock_guard lock(scripted_->mu);
    idle = scripted_->idle_stops.back();
  }
  EXPECT_TRUE(eventually([&] { return idle->value(); }));
  EXPECT_EQ(scripted_->call_count(), 6);
}

TEST_F(StandbyWorker, APairedSlotOpensTheNextAtOnceAndStopSparesPairedSessions) {
  start({Slot::pair, Slot::pair, Slot::idle});
  ASSERT_TRUE(eventually([&] { return scripted_->call_count() >= 3; }));
  stop_->raise();
  std::vector<std::shared_ptr<WatchFlag>> stops;
  {
    std::lock_guard lock(scripted_->mu);
    EXPECT_TRUE(scripted_->pauses.empty());
    stops = scripted_->idle_stops;
  }
  ASSERT_EQ(stops.size(), 3u);
  EXPECT_TRUE(eventually([&] { return stops[2]->value(); }));
  EXPECT_FALSE(stops[0]->value());
  EXPECT_FALSE(stops[1]->value());
}

TEST_F(StandbyWorker, AShortKeyStartsNothing) {
  const auto stop = start({Slot::idle}, "7-chars");
  stop->raise();
  // Nothing was started that could have asked the host anything.
  std::lock_guard lock(scripted_->mu);
  EXPECT_EQ(scripted_->calls, 0);
  EXPECT_EQ(scripted_->facts_asked, 0);
}

}  // namespace
}  // namespace tavo::remote::cloud
