// The connected-clients table, the connect locks and the window bookkeeping of the
// application state. Client sessions are real: our controller against the state's own
// local host on a loopback port.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "app/connect/host_sessions.hpp"
#include "app/state/account_upkeep.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/async_lock.hpp"
#include "base/runtime.hpp"
#include "remote/client/port_forward.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "account_fixture.hpp"
#include "connected_state_fixture.hpp"
#include "startup/recording_events.hpp"
#include "support/release_probe.hpp"
#include "support/scripted_mcp.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remote::client::TrpRemoteClient;

class CountingMesh : public CloudMeshHandle {
 public:
  bool is_auth_expired() const override { return false; }
  std::optional<MeshProfile> latest_profile() const override { return std::nullopt; }
  void shutdown() override { ++shutdowns; }
  int shutdowns = 0;
};

using test::eventually;

class Registry : public test::ConnectedStateFixture {
 protected:
  // Two ended sessions: one whose transport this side closed, one the host kicked.
  std::pair<std::shared_ptr<TrpRemoteClient>, std::shared_ptr<TrpRemoteClient>> ended_sessions() {
    auto dropped = connect();
    auto kicked = connect();
    dropped->disconnect();
    EXPECT_TRUE(eventually([&] { return !dropped->is_connected(); }));
    state().agent_host->disconnect_active_controllers("host ended the session");
    EXPECT_TRUE(eventually([&] { return kicked->was_kicked_by_host() && !kicked->is_connected(); }));
    return {dropped, kicked};
  }
  // What the front end hears of them stored as "hA" and "hB".
  static std::vector<test::RecordingEvents::Event> ended_events(const TrpRemoteClient& kicked) {
    const std::string reason = kicked.kicked_by_host_reason().value_or(std::string(kKickedWithoutReason));
    return {{"remote-host-transport-dropped", R"({"host_id":"hA"})"},
            {"remote-host-kicked-by-peer", R"({"host_id":"hB","reason":")" + reason + R"("})"}};
  }
  void expect_quiet_eviction() {
    test::RecordingEvents quiet;
    evict_kicked_remote_hosts(state(), quiet);
    EXPECT_TRUE(quiet.events().empty());
  }
};

TEST_F(Registry, GetClientDropsADisconnectedClientOnce) {
  EXPECT_EQ(get_client(state(), "nobody").error(), "host 'nobody' is not connected");

  auto client = connect();
  put_client("h1", client);
  auto found = get_client(state(), "h1");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, client);
  EXPECT_EQ(get_client(state(), " h1").error(), "host ' h1' is not connected");  // ids are exact

  client->disconnect();
  for (int i = 0; i < 500 && client->is_connected(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(client->is_connected());
  EXPECT_EQ(get_client(state(), "h1").error(), "host 'h1' disconnected");
  EXPECT_EQ(get_client(state(), "h1").error(), "host 'h1' is not connected");
  EXPECT_EQ(state().clients->size(), 0u);
}

TEST_F(Registry, ClosingAWindowKeepsASessionWithForwardsOrAnAgentBinding) {
  auto client = connect();
  EXPECT_FALSE(state().should_preserve_client_on_window_close("h1", *client));

  auto engine = test::engine_without_devices(state().data_dir);
  engine->sessions().mark_host_bound("h1");
  state().mcp_engine.install(engine);
  EXPECT_TRUE(state().should_preserve_client_on_window_close("h1", *client));
  EXPECT_FALSE(state().should_preserve_client_on_window_close("h2", *client));
  state().mcp_engine.clear();

  remote::client::LocalForwardRequest forward;
  forward.remote_host = "127.0.0.1";
  forward.remote_port = 5432;
  auto opened = on_runtime(remote::client::open_local_port_forward_with_origin(*client, forward));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(state().should_preserve_client_on_window_close("h1", *client));
  EXPECT_TRUE(state().should_preserve_client_on_window_close("other", *client));
  remote::client::close_local_port_forward(*client, std::nullopt);
  client->disconnect();
}

TEST_F(Registry, ConnectLocksAreOnePerExactKey) {
  auto a = state().connect_locks.for_key("h1");
  EXPECT_EQ(state().connect_locks.for_key("h1"), a);
  auto spaced = state().connect_locks.for_key(" h1");
  auto upgrade = state().connect_locks.for_key("silent_upgrade:h1");
  EXPECT_NE(spaced, a);
  EXPECT_NE(upgrade, a);

  auto held = a->try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(state().connect_locks.for_key("h1")->try_lock());
  EXPECT_TRUE(upgrade->try_lock());
  EXPECT_TRUE(spaced->try_lock());
  held->unlock();
  EXPECT_TRUE(state().connect_locks.for_key("h1")->try_lock());
  EXPECT_EQ(state().connect_locks.size(), 3u);  // entries stay
}

TEST_F(Registry, ClearWindowStream) {
  struct Case {
    const char* name;
    std::optional<std::string> window_host;  // the window's entry before
    std::optional<std::string_view> expected;
    std::optional<std::string> returned;
    bool entry_stays;
  };
  const Case cases[] = {
      {"other expected host", "h1", "h2", std::nullopt, true},
      {"expected host", "h1", "h1", "h1", false},
      {"no expectation", "h1", std::nullopt, "h1", false},
      {"no entry", std::nullopt, std::nullopt, std::nullopt, false},
      {"no entry, expected host", std::nullopt, "h1", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state().window_streams.clear_all();
    if (c.window_host) state().record_window_stream("main", *c.window_host);
    state().record_window_stream("side", "h1");
    EXPECT_EQ(state().window_streams.clear("main", c.expected), c.returned);
    EXPECT_EQ(state().window_streams.host_of("main").has_value(), c.entry_stays);
    EXPECT_EQ(state().window_streams.host_of("side").value(), "h1");
  }
}

TEST_F(Registry, RecordWindowStreamFillsOnlyAnEmptyStandaloneBinding) {
  struct Case {
    std::string label;
    std::optional<std::string> binding_before;  // none: the window has no binding
    std::optional<std::string> binding_after;
  };
  const Case cases[] = {
      {"main", "", ""},
      {"vm-1", "", "h9"},
      {"remote-1", "", "h9"},
      {"vm-2", "h1", "h1"},
      {"remote-3", std::nullopt, std::nullopt},
      {"vm", "", ""},
      {"remote", "", ""},
      {"Remote-4", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    state().standalone_windows.close_all();
    if (c.binding_before) state().standalone_windows.open(c.label, *c.binding_before);
    state().record_window_stream(c.label, "h9");
    EXPECT_EQ(state().window_streams.host_of(c.label).value(), "h9");
    const auto bindings = state().standalone_windows.all();
    if (c.binding_after) {
      ASSERT_TRUE(bindings.contains(c.label));
      EXPECT_EQ(bindings.at(c.label).host_id, *c.binding_after);
    } else {
      EXPECT_FALSE(bindings.contains(c.label));
    }
    EXPECT_EQ(bindings.size(), c.binding_before ? 1u : 0u);
  }
  // A later stream replaces the window's host; the binding keeps its first host.
  state().standalone_windows.open("vm-5");
  state().record_window_stream("vm-5", "h1");
  state().record_window_stream("vm-5", "h2");
  EXPECT_EQ(state().window_streams.host_of("vm-5").value(), "h2");
  EXPECT_EQ(state().standalone_windows.binding_of("vm-5").value().host_id, "h1");
}

TEST_F(Registry, ClearAllStreamsForHost) {
  state().record_window_stream("a", "h1");
  state().record_window_stream("b", "h2");
  state().record_window_stream("c", "h1");
  state().record_window_stream("d", "h1 ");
  state().window_streams.clear_host("h1");
  EXPECT_EQ(state().window_streams.all(), (std::map<std::string, std::string>{{"b", "h2"}, {"d", "h1 "}}));
}

TEST_F(Registry, SilentUpgradeBackoffKeysOnTheTrimmedHostId) {
  auto& backoff = state().silent_upgrade_backoff;
  backoff.put("h1", {});
  backoff.put("h2", {});
  backoff.put(" h3 ", {.failure_count = 3});
  EXPECT_EQ(backoff.get("h3").value().failure_count, 3u);
  backoff.clear("  h1\t");
  EXPECT_FALSE(backoff.get("h1"));
  backoff.clear(" \n ");
  backoff.clear("");
  EXPECT_EQ(backoff.size(), 2u);
  backoff.clear(" h3 ");
  EXPECT_FALSE(backoff.get("h3"));
  EXPECT_TRUE(backoff.get("h2"));
}

TEST_F(Registry, EvictionDropsEndedSessionsAndTellsTheFrontEnd) {
  auto [dropped, kicked] = ended_sessions();
  auto live = connect();

  put_client("hA", dropped);
  put_client("hB", kicked);
  put_client("hC", live);
  for (const char* h : {"hA", "hB", "hC"}) state().silent_upgrade_backoff.put(h, {});
  for (const char* h : {"hB", "hC"}) {
    state().session_leases.record_authorized_session_lease(LeaseSession{h, "Host", "ios", "10.0.0.9:17582", {}},
                                                           std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  }
  auto engine = test::engine_without_devices(state().data_dir);
  for (const char* h : {"hA", "hB", "hC"}) engine->sessions().mark_host_bound(h);
  state().mcp_engine.install(engine);

  test::RecordingEvents events;
  evict_kicked_remote_hosts(state(), events);
  EXPECT_EQ(events.events(), ended_events(*kicked));
  EXPECT_EQ(state().clients->size(), 1u);
  EXPECT_EQ(state().clients->find("hC"), live);
  EXPECT_EQ(state().silent_upgrade_backoff.size(), 1u);
  EXPECT_FALSE(state().session_leases.lookup_authorized_session_lease("hB"));
  EXPECT_TRUE(state().session_leases.lookup_authorized_session_lease("hC"));
  // The kicked host's binding goes; a dropped transport keeps it for the reconnect.
  EXPECT_FALSE(engine->has_active_bound_session("hB"));
  EXPECT_TRUE(engine->has_active_bound_session("hA"));
  EXPECT_TRUE(engine->has_active_bound_session("hC"));
  expect_quiet_eviction();
  live->disconnect();
}

// A command that finds an ended session first takes it out of the table; the front end
// still hears how it ended, once, unless the host was connected again meanwhile.
TEST_F(Registry, AnEndedSessionTakenOutByALookupIsStillReported) {
  auto replaced = connect();
  replaced->disconnect();
  ASSERT_TRUE(eventually([&] { return !replaced->is_connected(); }));
  auto [dropped, kicked] = ended_sessions();
  put_client("hA", dropped);
  put_client("hB", kicked);
  put_client("hC", replaced);
  for (const char* h : {"hA", "hB", "hC"}) EXPECT_EQ(get_client(state(), h).error(), "host '" + std::string(h) + "' disconnected");
  auto newer = connect();
  put_client("hC", newer);

  test::RecordingEvents events;
  evict_kicked_remote_hosts(state(), events);
  EXPECT_EQ(events.events(), ended_events(*kicked));
  // Nothing retired is left, and the newer session is all the table holds.
  EXPECT_EQ(state().clients->take_all(), std::vector{newer});
  (void)state().clients->record("hC", newer);
  expect_quiet_eviction();
  newer->disconnect();
}

// Lookups between two evictions keep at most a bounded number of ended sessions.
TEST_F(Registry, EndedSessionsWaitingForTheEvictionAreBounded) {
  auto dropped = connect();
  dropped->disconnect();
  ASSERT_TRUE(eventually([&] { return !dropped->is_connected(); }));
  const std::size_t over = ClientsTable::kMaxEnded + 3;
  for (std::size_t i = 0; i < over; ++i) {
    put_client("h" + std::to_string(i), dropped);
    EXPECT_FALSE(get_client(state(), "h" + std::to_string(i)));
  }
  test::RecordingEvents events;
  evict_kicked_remote_hosts(state(), events);
  ASSERT_EQ(events.events().size(), ClientsTable::kMaxEnded);
  EXPECT_EQ(events.events().front().second, R"({"host_id":"h3"})");  // the oldest went first
}

// An ended session the user then disconnects is said once, as the user's disconnect.
TEST_F(Registry, AnEndedSessionTheUserDisconnectsIsNotReportedAgain) {
  auto [dropped, kicked] = ended_sessions();
  put_client("hA", dropped);
  EXPECT_FALSE(get_client(state(), "hA"));
  test::RecordingEvents events;
  connect::disconnect_remote_host(state(), events, "hA");
  evict_kicked_remote_hosts(state(), events);
  EXPECT_EQ(events.events(),
            (std::vector<test::RecordingEvents::Event>{{"remote-host-manually-disconnected", R"({"host_id":"hA"})"}}));
}

// An upgrade's session takes the place only of the one it was made to replace, and only
// while that one is live: a newer connect's session, or none, stays as it is.
TEST_F(Registry, ReplaceTakesOnlyTheStillCurrentLiveSessionsPlace) {
  const auto old = connect();
  const auto fresh = connect();
  const auto newer = connect();
  const auto dead = connect();
  dead->disconnect();
  ASSERT_TRUE(eventually([&] { return !dead->is_connected(); }));
  struct Case {
    const char* name;
    ClientsTable::ClientPtr stored;  // the host's entry before; null: none
    ClientsTable::ClientPtr old;     // the session the caller means to replace
    bool replaced;
  };
  const Case cases[] = {
      {"still current and live", old, old, true},
      {"another connect stored a newer one", newer, old, false},
      {"the old one ended", dead, dead, false},
      {"no entry", nullptr, old, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientsTable table;
    if (c.stored) (void)table.record("h1", c.stored);
    EXPECT_EQ(table.replace("h1", c.old, fresh), c.replaced);
    EXPECT_EQ(table.find("h1"), c.replaced ? fresh : c.stored);
    EXPECT_EQ(table.size(), c.stored ? 1u : 0u);
  }
  for (const auto& s : {old, fresh, newer}) s->disconnect();
}

// The table lets go of the sessions it drops by itself after its lock: the last reference
// may end a session, which must never run under the lock.
TEST_F(Registry, SessionsTheTableDropsAreReleasedAfterItsLock) {
  auto dead = connect();
  dead->disconnect();
  ASSERT_TRUE(eventually([&] { return !dead->is_connected(); }));
  const auto live = connect();
  // The probe, recorded as "h" and retired by a lookup, is then the table's only handle.
  const auto retire = [](ClientsTable& table, ClientsTable::ClientPtr probe) {
    (void)table.record("h", std::move(probe));
    EXPECT_EQ(table.get("h").error(), "host 'h' disconnected");
  };
  const auto fill_with_ended = [&](ClientsTable& table) {
    for (std::size_t i = 0; i < ClientsTable::kMaxEnded; ++i) (void)table.record("d" + std::to_string(i), dead);
  };
  struct Case {
    const char* name;
    std::function<void(ClientsTable&, ClientsTable::ClientPtr)> run;
  };
  const Case cases[] = {
      {"lookups push it out of the full retired list",
       [&](ClientsTable& table, ClientsTable::ClientPtr probe) {
         retire(table, std::move(probe));
         fill_with_ended(table);
         for (std::size_t i = 0; i < ClientsTable::kMaxEnded; ++i) (void)table.get("d" + std::to_string(i));
       }},
      {"making room pushes it out of the full retired list",
       [&](ClientsTable& table, ClientsTable::ClientPtr probe) {
         retire(table, std::move(probe));
         fill_with_ended(table);
         EXPECT_TRUE(table.has_room(1, {}));
       }},
      {"the user's disconnect drops it",
       [&](ClientsTable& table, ClientsTable::ClientPtr probe) {
         retire(table, std::move(probe));
         EXPECT_EQ(table.take("h"), nullptr);
       }},
      {"the eviction drops it once its host is back",
       [&](ClientsTable& table, ClientsTable::ClientPtr probe) {
         retire(table, std::move(probe));
         (void)table.record("h", live);
         EXPECT_TRUE(table.take_ended().empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto table = std::make_shared<ClientsTable>();
    const auto seen = std::make_shared<std::atomic<test::Release>>(test::Release::kNotYet);
    c.run(*table, test::release_probe(table, dead, [](ClientsTable& t) { (void)t.size(); }, seen));
    EXPECT_EQ(seen->load(), test::Release::kLockFree);
  }
  live->disconnect();
}

TEST_F(Registry, SigningOutClearsTheSessionsAndTheAccount) {
  auto client = connect();
  put_client("h1", client);
  state().record_window_stream("main", "h1");
  state().silent_upgrade_backoff.put("h1", {});
  state().session_leases.record_authorized_session_lease(LeaseSession{"h1", "Host", "ios", "10.0.0.9:17582", {}},
                                                         std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  auto mesh = std::make_shared<CountingMesh>();
  state().account.adopt_mesh_agent(mesh);
  auto engine = test::engine_without_devices(state().data_dir);
  engine->sessions().mark_host_bound("h1");
  state().mcp_engine.install(engine);
  state().account.hold(test::signed_in_account());
  state().agent_host->set_bound_user_id("u-1");
  state().account.set_active_lease(test::sample_mesh_lease());
  test::put_file(state().data_dir / "cloud_session.json", "{}");
  test::put_file(state().data_dir / "mesh_peers_cache.json", "[]");

  EXPECT_EQ(force_sign_out_state(state(), "cloud_remote_signout"), AccountSessionView{});
  EXPECT_EQ(mesh->shutdowns, 1);
  EXPECT_EQ(state().account.mesh_agent(), nullptr);
  EXPECT_TRUE(eventually([&] { return !client->is_connected(); }));
  EXPECT_EQ(state().clients->size(), 0u);
  EXPECT_TRUE(state().window_streams.all().empty());
  EXPECT_TRUE(state().silent_upgrade_backoff.size() == 0);
  EXPECT_TRUE(state().session_leases.unexpired_leases().empty());
  EXPECT_FALSE(engine->has_active_bound_session("h1"));  // every session ended
  EXPECT_EQ(state().account.view(), AccountSessionView{});
  EXPECT_EQ(test::slurp(state().data_dir / "account.json"), account_file_text(AccountSessionView{}));
  EXPECT_FALSE(fs::exists(state().data_dir / "cloud_session.json"));
  EXPECT_FALSE(fs::exists(state().data_dir / "mesh_peers_cache.json"));
  EXPECT_EQ(state().account.active_lease(), std::nullopt);
  EXPECT_EQ(state().agent_host->bound_account_user_id(), std::nullopt);
  EXPECT_TRUE(state().agent_host->is_shield_paused());
  EXPECT_EQ(state().agent_host->trp_port(), 0);
}

}  // namespace
}  // namespace tavo::app
