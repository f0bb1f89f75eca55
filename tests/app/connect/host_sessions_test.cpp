// The host session commands and the rules they share with the connect and upgrade bodies.
// Sessions are real: our controller against the state's own local host on loopback.
#include "app/connect/host_sessions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/commands/body_registry.hpp"
#include "app/state/account_upkeep.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "app/commands/command_test_support.hpp"
#include "app/connected_state_fixture.hpp"
#include "remote/client/client_fast_path.hpp"
#include "remote/client/pending_auth.hpp"
#include "remote/e2ee/identity.hpp"
#include "remote/vault/security_audit.hpp"
#include "app/startup/recording_events.hpp"
#include "support/scripted_mcp.hpp"

namespace tavo::app::connect {
namespace {

using namespace std::chrono_literals;
using proto::records::StreamQualityPreset;
using remote::client::TrpRemoteClient;
using RaisedEvents = std::vector<test::RecordingEvents::Event>;

using test::eventually;

// ---- Endpoint texts and presets ------------------------------------------------------

TEST(PrivateLanEndpoint, OnlyLanAndLoopbackSocketAddresses) {
  struct Case {
    std::string_view endpoint;
    bool lan;
  };
  constexpr Case kCases[] = {
      {"192.168.1.4:17582", true},
      {" 192.168.1.4:17582 ", true},
      {"10.1.2.3:1", true},
      {"172.16.0.1:1", true},
      {"169.254.3.4:1", true},
      {"127.0.0.1:1", true},
      {"100.64.1.2:17582", false},  // carrier-grade NAT
      {"172.32.0.1:1", false},
      {"8.8.8.8:53", false},
      {"[::1]:5", true},
      {"[fe80::1]:5", false},
      {"[fd00::1]:5", false},
      {"ws://192.168.1.4:17582", false},
      {"wss://192.168.1.4:17582", false},
      {"192.168.1.4", false},
      {"lan-host:17582", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(is_private_lan_endpoint_str(c.endpoint), c.lan);
  }
}

TEST(StreamQualityPresetArg, MapsNamesAndCapsTheHeight) {
  using P = StreamQualityPreset;
  struct Case {
    std::string_view preset;
    std::optional<std::uint32_t> max_height;
    P want;
    std::optional<std::uint32_t> want_height;
  };
  const Case kCases[] = {
      {" P4K ", std::nullopt, P::Ultra, 2160},
      {"p2k", std::nullopt, P::Ultra, 1440},
      {"ultra", std::nullopt, P::Ultra, std::nullopt},
      {"p1080", std::nullopt, P::Balanced, 1080},
      {"Balanced", std::nullopt, P::Balanced, 1080},
      {"p720", std::nullopt, P::Smooth, 720},
      {"low", std::nullopt, P::Smooth, 720},
      {"ULTRA_LOW", std::nullopt, P::Smooth, 720},
      {"native", std::nullopt, P::Original, std::nullopt},
      {"lossless", std::nullopt, P::Original, std::nullopt},
      {"original", std::nullopt, P::Original, std::nullopt},
      {"", std::nullopt, P::Auto, std::nullopt},
      {"p480", std::nullopt, P::Auto, std::nullopt},
      {"smooth", 500, P::Smooth, 720},
      {"auto", 9000, P::Auto, 4320},
      {"ultra", 1000, P::Ultra, 1000},
      {"p4k", 0, P::Ultra, 2160},
      {"ultra", 0, P::Ultra, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.preset);
    const auto [preset, height] = parse_stream_quality_preset_arg(c.preset, c.max_height);
    EXPECT_EQ(preset, c.want);
    EXPECT_EQ(height, c.want_height);
  }
}

// ---- Sessions -----------------------------------------------------------------------

class HostSessions : public test::ConnectedStateFixture {
 protected:
  void SetUp() override {
    ConnectedStateFixture::SetUp();
    handles_->set_state(state_);
    handles_->set_app(events_);
  }

  // The answer as JSON text, or "ERR " and the error text.
  std::string call(std::string_view name, std::string_view payload) {
    return test::call_command(dispatcher_, name, payload);
  }

  // A live session whose host calls itself `name`; `address` as dialled, the fixture's
  // own when empty.
  std::shared_ptr<TrpRemoteClient> connect_named(const std::string& name, const std::string& address = {}) {
    state().agent_host->set_host_name(name, true);
    if (address.empty() || !rt_) return connect();
    remote::client::ConnectRequest r;
    r.controller = state_->controller;
    r.address = address;
    r.client_name = "Host Sessions Test";
    r.client_platform = "linux";
    r.secret.emplace(kPin);
    auto client = on_runtime(TrpRemoteClient::connect_with_account(std::move(r)));
    if (!client) throw std::runtime_error(client.error());
    return *client;
  }

  static void end(const std::shared_ptr<TrpRemoteClient>& client) {
    client->disconnect();
    ASSERT_TRUE(eventually([&] { return !client->is_connected(); }));
  }

  void lease(const std::string& host_id) {
    state().session_leases.record_authorized_session_lease(LeaseSession{host_id, "Host", "ios", "10.0.0.9:17582", {}},
                                                           std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  }

  std::shared_ptr<test::RecordingEvents> events_ = std::make_shared<test::RecordingEvents>();
  std::shared_ptr<commands::CommandHandles> handles_ = std::make_shared<commands::CommandHandles>();
  commands::CommandDispatcher dispatcher_{handles_, commands::built_sync_bodies()};
};

TEST_F(HostSessions, ListingWithoutClientsIsEmptyAndForgetsEveryBackoff) {
  state().silent_upgrade_backoff.put("h1", {});
  state().silent_upgrade_backoff.put("h2", {});
  EXPECT_EQ(call("list_connected_hosts", "{}"), "[]");
  EXPECT_TRUE(state().silent_upgrade_backoff.size() == 0);
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(HostSessions, ListingSortsByNameAndKeepsTheTableOrderOfEqualNames) {
  auto beta = connect_named("beta");
  auto alpha = connect_named("alpha");
  auto beta_ws = connect_named("beta", "ws://127.0.0.1:" + std::to_string(port_));
  put_client("h1", beta);
  put_client("h2", alpha);
  put_client("h3", beta_ws);
  state().silent_upgrade_backoff.put("h2", {});
  state().silent_upgrade_backoff.put("gone", {});

  const auto answer = boost::json::parse(call("list_connected_hosts", "{}")).as_array();
  ASSERT_EQ(answer.size(), 3u);
  std::vector<std::string> order;
  for (const auto& v : answer) {
    order.push_back(std::string(v.at("host_name").as_string()) + "@" + std::string(v.at("addr").as_string()));
  }
  const std::string direct = "127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(order, (std::vector<std::string>{"alpha@" + direct, "beta@" + direct, "beta@ws://" + direct}));
  // Only hosts that are still in the table keep their back-off.
  EXPECT_EQ(state().silent_upgrade_backoff.size(), 1u);
  EXPECT_TRUE(state().silent_upgrade_backoff.get("h2").has_value());

  const auto& first = answer.at(0).as_object();
  std::vector<std::string_view> keys;
  for (const auto& kv : first) keys.push_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string_view>{"host_id", "host_name", "host_platform", "addr", "connected",
                                                 "transport_kind", "rtt_ms", "trusted_device_enrolled",
                                                 "joined_live_session", "targets"}));
  EXPECT_EQ(first.at("host_id").as_string(), state().device_id);
  EXPECT_EQ(first.at("connected").as_bool(), true);
  EXPECT_EQ(first.at("transport_kind").as_string(), "direct_p2p");
  EXPECT_EQ(first.at("rtt_ms").as_int64(), alpha->handshake_rtt_ms());
  EXPECT_EQ(first.at("targets").as_array().size(), alpha->cached_targets().size());
}

TEST_F(HostSessions, ListingRaisesEveryDroppedHostBeforeEveryKickedOne) {
  auto dropped_b = connect();
  auto dropped_d = connect();
  end(dropped_b);
  end(dropped_d);
  auto kicked_a = connect();
  auto kicked_c = connect();
  state().agent_host->disconnect_active_controllers("host ended the session");
  ASSERT_TRUE(eventually([&] { return kicked_a->was_kicked_by_host() && kicked_c->was_kicked_by_host(); }));
  auto live = connect();
  put_client("a", kicked_a);
  put_client("b", dropped_b);
  put_client("c", kicked_c);
  put_client("d", dropped_d);
  put_client("e", live);

  const auto answer = boost::json::parse(call("list_connected_hosts", "{}")).as_array();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer.at(0).at("addr").as_string(), live->address());
  // The local host gives the same words a host without a reason is shown with.
  const std::string reason = "被控端用户已主动断开本次远程连接";
  EXPECT_EQ(kicked_a->kicked_by_host_reason(), reason);
  EXPECT_EQ(events_->events(), (RaisedEvents{
                                   {"remote-host-transport-dropped", R"({"host_id":"b"})"},
                                   {"remote-host-transport-dropped", R"({"host_id":"d"})"},
                                   {"remote-host-kicked-by-peer", R"({"host_id":"a","reason":")" + reason + R"("})"},
                                   {"remote-host-kicked-by-peer", R"({"host_id":"c","reason":")" + reason + R"("})"},
                               }));
  live->disconnect();
}

TEST_F(HostSessions, DisconnectTrimsTheHostIdOnceForEveryStep) {
  auto client = connect();
  auto other = connect();
  put_client("h1", client);
  put_client("h2", other);
  for (const char* h : {"h1", "h2"}) {
    state().silent_upgrade_backoff.put(h, {});
    state().record_window_stream(std::string("w-") + h, h);
    lease(h);
  }
  auto engine = test::engine_without_devices(state().data_dir);
  engine->sessions().mark_host_bound("h1");
  engine->sessions().mark_host_bound("h2");
  state().mcp_engine.install(engine);

  EXPECT_EQ(call("disconnect_remote_host", R"({"hostId":"  h1\t"})"), "null");
  EXPECT_TRUE(eventually([&] { return !client->is_connected(); }));
  EXPECT_TRUE(other->is_connected());
  EXPECT_EQ(state().clients->find("h1"), nullptr);
  EXPECT_EQ(state().clients->find("h2"), other);
  EXPECT_FALSE(state().silent_upgrade_backoff.get("h1").has_value());
  EXPECT_TRUE(state().silent_upgrade_backoff.get("h2").has_value());
  EXPECT_EQ(state().window_streams.all(), (std::map<std::string, std::string>{{"w-h2", "h2"}}));
  EXPECT_FALSE(state().session_leases.lookup_authorized_session_lease("h1"));
  EXPECT_TRUE(state().session_leases.lookup_authorized_session_lease("h2"));
  EXPECT_FALSE(engine->has_active_bound_session("h1"));
  EXPECT_TRUE(engine->has_active_bound_session("h2"));
  EXPECT_EQ(events_->events(), (RaisedEvents{{"remote-host-manually-disconnected", R"({"host_id":"h1"})"}}));
  other->disconnect();
}

TEST_F(HostSessions, DisconnectOfAnUnknownHostStillTellsThePage) {
  EXPECT_EQ(call("disconnect_remote_host", R"({"hostId":"nobody"})"), "null");
  EXPECT_EQ(call("disconnect_remote_host", R"({"hostId":" "})"), "null");
  EXPECT_EQ(events_->events(), (RaisedEvents{{"remote-host-manually-disconnected", R"({"host_id":"nobody"})"},
                                       {"remote-host-manually-disconnected", R"({"host_id":""})"}}));
}

TEST_F(HostSessions, ResetTrustForgetsThePinnedKeyAndAuditsItsFingerprint) {
  const std::string key = hex_encode(ed25519_generate().value().public_key);
  ASSERT_TRUE(state().controller->pinned_hosts.verify_or_pin("h1", key, std::nullopt));
  lease("h1");
  lease("h2");
  auto engine = test::engine_without_devices(state().data_dir);
  for (const char* h : {"h1", "h2", "h3"}) engine->sessions().mark_host_bound(h);
  state().mcp_engine.install(engine);
  auto client = connect();
  put_client("h1", client);

  EXPECT_EQ(call("reset_host_trust", R"({"hostId":"  "})"), "ERR host_id is required");
  EXPECT_EQ(call("reset_host_trust", R"({"hostId":" h1 "})"), "null");
  EXPECT_EQ(call("reset_host_trust", R"({"hostId":"h2"})"), "null");

  EXPECT_EQ(state().controller->pinned_hosts.get("h1"), std::nullopt);
  EXPECT_FALSE(state().session_leases.lookup_authorized_session_lease("h1"));
  EXPECT_FALSE(state().session_leases.lookup_authorized_session_lease("h2"));
  EXPECT_FALSE(engine->has_active_bound_session("h1"));
  EXPECT_FALSE(engine->has_active_bound_session("h2"));
  EXPECT_TRUE(engine->has_active_bound_session("h3"));
  EXPECT_TRUE(client->is_connected());  // the next session pins the key anew

  std::vector<std::pair<std::string, std::string>> audited;  // subject, detail; oldest first
  for (const auto& r : remote::vault::read_recent_security_audit_records(state().data_dir, 100)) {
    if (r.event == "host_trust_reset") audited.insert(audited.begin(), {r.session_id, r.detail.value_or("")});
  }
  EXPECT_EQ(audited, (std::vector<std::pair<std::string, std::string>>{
                         {"h1", "user re-trust requested; cleared pinned fp=" +
                                    remote::e2ee::ed25519_pubkey_fingerprint(key)},
                         {"h2", "user re-trust requested; cleared pinned fp=-"}}));
  client->disconnect();
}

TEST_F(HostSessions, CancelEndsAConnectWaitingForItsPin) {
  connect();  // starts the host
  // A connect asks for its PIN only where a front-end can be told.
  state().controller->auth_pending_notifier.set([](const remote::client::AuthPendingNotice&) {});
  remote::client::ConnectRequest r;
  r.controller = state_->controller;
  r.address = "127.0.0.1:" + std::to_string(port_);
  r.client_name = "Host Sessions Test";
  r.client_platform = "linux";
  r.attempt_id = "attempt-7";
  auto waiting = boost::asio::co_spawn(boost::asio::make_strand(rt_->executor()),
                                       TrpRemoteClient::connect_with_account(std::move(r)), boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return state().controller->pending_auth.size() == 1; }));

  EXPECT_EQ(call("cancel_pending_connect_auth", R"({"attemptId":"other","hostId":"  "})"), "null");
  EXPECT_EQ(call("cancel_pending_connect_auth", R"({"attemptId":" attempt-7 "})"), "null");
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  const auto outcome = waiting.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "connection_cancelled: 已取消远控连接验证");
  EXPECT_EQ(call("cancel_pending_connect_auth", "{}"), "null");  // nothing waits now
}

// ---- Silent upgrade back-off and UDP re-binds ---------------------------------------

TEST_F(HostSessions, UpgradeFailuresWaitLongerEachTime) {
  const SteadyTime t0 = std::chrono::steady_clock::now();
  const std::chrono::seconds kWaits[] = {8s, 20s, 45s, 120s, 300s, 300s};
  SteadyTime now = t0;
  std::uint32_t failures = 0;
  for (const auto wait : kWaits) {
    record_silent_upgrade_failure(state().silent_upgrade_backoff, failures == 0 ? " h1\t" : "h1", now);  // one entry for the trimmed id
    const auto entry = state().silent_upgrade_backoff.get("h1").value();
    EXPECT_EQ(entry.failure_count, ++failures);
    EXPECT_EQ(entry.not_before - now, wait) << failures;
    EXPECT_EQ(entry.last_rebind, std::nullopt);
    now += 1h;
  }
  // The count saturates; the wait stays the longest.
  state().silent_upgrade_backoff.update_existing("h1", [](auto& entry) { entry.failure_count = UINT32_MAX; });
  record_silent_upgrade_failure(state().silent_upgrade_backoff, "h1", now);
  EXPECT_EQ(state().silent_upgrade_backoff.get("h1").value().failure_count, UINT32_MAX);
  EXPECT_EQ(state().silent_upgrade_backoff.get("h1").value().not_before - now, 300s);
  EXPECT_EQ(state().silent_upgrade_backoff.size(), 1u);
}

TEST_F(HostSessions, RebindsAreThrottledAndAnActivePathResetsTheCount) {
  auto live = connect();
  ASSERT_TRUE(eventually([&] { return live->is_udp_active(); }));
  auto ended = connect();
  end(ended);  // its path is not active: every call decides, and the re-bind does nothing

  enum class Call { forced, unforced, udp_active };
  struct Step {
    std::chrono::milliseconds at;
    Call call;
    std::uint32_t count;  // afterwards
    std::optional<std::chrono::milliseconds> last;
  };
  const Step kSteps[] = {
      {0ms, Call::forced, 1, 0ms},
      {20'000ms, Call::unforced, 1, 0ms},
      {29'999ms, Call::unforced, 1, 0ms},
      {31'000ms, Call::unforced, 2, 31'000ms},
      {90'999ms, Call::unforced, 2, 31'000ms},  // 59.999 s: whole seconds count
      {91'000ms, Call::unforced, 3, 91'000ms},
      {210'999ms, Call::unforced, 3, 91'000ms},
      {211'000ms, Call::unforced, 4, 211'000ms},
      {330'999ms, Call::unforced, 4, 211'000ms},
      {331'000ms, Call::unforced, 5, 331'000ms},
      {331'500ms, Call::udp_active, 0, 331'000ms},
      {360'999ms, Call::unforced, 0, 331'000ms},
      {361'000ms, Call::unforced, 1, 361'000ms},
      {390'999ms, Call::unforced, 1, 361'000ms},
      {391'000ms, Call::unforced, 2, 391'000ms},
      {391'500ms, Call::forced, 1, 391'500ms},
  };
  const SteadyTime t0 = std::chrono::steady_clock::now();
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.at.count());
    const auto& client = s.call == Call::udp_active ? live : ended;
    // A loaded machine may let the live path lapse for a moment: it is active again soon.
    if (s.call == Call::udp_active) ASSERT_TRUE(eventually([&] { return live->is_udp_active(); }));
    maybe_rebind_udp_throttled(state().silent_upgrade_backoff, s.call == Call::udp_active ? " h1 " : "h1", client, s.call == Call::forced,
                               t0 + s.at);
    const auto entry = state().silent_upgrade_backoff.get("h1").value();
    EXPECT_EQ(entry.rebind_count, s.count);
    ASSERT_TRUE(entry.last_rebind);
    EXPECT_EQ(*entry.last_rebind - t0, s.last);
    EXPECT_EQ(entry.failure_count, 0u);
    EXPECT_EQ(entry.not_before, t0);  // created by the first call, as of its instant
  }
  live->disconnect();
}

TEST_F(HostSessions, ActivePathWithoutAnEntryCreatesNone) {
  auto live = connect();
  ASSERT_TRUE(eventually([&] { return live->is_udp_active(); }));
  maybe_rebind_udp_throttled(state().silent_upgrade_backoff, "h1", live, false);
  EXPECT_TRUE(state().silent_upgrade_backoff.size() == 0);
  live->disconnect();
}

TEST_F(HostSessions, ForcedRebindReplacesTheFastPathSocketWithoutWaiting) {
  auto live = connect();
  ASSERT_TRUE(eventually([&] { return live->fast_path() != nullptr; }));
  const auto fast_path = live->fast_path();
  const auto before = fast_path->endpoint()->socket();
  const std::uint32_t notices = fast_path->endpoint()->rebind_notice().value();
  maybe_rebind_udp_throttled(state().silent_upgrade_backoff, "h1", live, true);
  EXPECT_EQ(state().silent_upgrade_backoff.get("h1").value().rebind_count, 1u);
  EXPECT_TRUE(eventually([&] { return fast_path->endpoint()->rebind_notice().value() > notices; }));
  EXPECT_NE(fast_path->endpoint()->socket(), before);
  EXPECT_TRUE(live->is_connected());
  live->disconnect();
}

}  // namespace
}  // namespace tavo::app::connect
