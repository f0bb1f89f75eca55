// Smart connect with scripted direct and relay branches and a clock the test moves: the
// plan, every turn of the race, the silent mode, the refusals before anything starts, and
// the identity and key checks of the winner. Branches that win dial scripted hosts on
// loopback, so the hosts see which sessions were aborted.
#include "remote/cloud/smart_connect.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "diag/diag_log.hpp"
#include "diag/snapshot.hpp"
#include "remote/cloud/path_race_test_support.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::remote::cloud::smart_connect_test {
namespace {

using namespace path_race_test;
using std::chrono::milliseconds;
namespace pc = proto::cloud;

// The target of the connects, the id most scripted hosts answer with and the id a dial expects by
// default.
constexpr const char* kNode = "node-1";

// The diagnostic log, started once in this test process, and its recent lines.
void start_diag_log() {
  // Both statics are set up on the first call, the directory first because the logger is given its
  // path. The comma expression turns the init call into a value that a static can hold.
  static test::TempDir dir("tavo-smart-diag");
  static const bool started = (diag::init_diagnostic_logger("tavo-test", "0", dir.path()), true);
  (void)started;
}
std::string diag_lines() { return diag::get_diagnostic_log_snapshot(400, false).log_text; }
bool logged(std::string_view line) { return diag_lines().find(line) != std::string::npos; }

// How a scripted branch ends: an error text, or a dial to its scripted host (expecting the
// given host id).
struct BranchEnd {
  // A default `BranchEnd` fails with this text. `dial` set to true makes the error irrelevant and
  // `expected` take effect; an empty `expected` leaves the host id unchecked by the dial.
  std::string error = "connection refused";
  bool dial = false;
  std::optional<std::string> expected = std::string(kNode);
};

// State shared by the test thread, which opens the gates and reads the log, and the scripted
// coroutines, which wait on the gates and add to the log. A gate left closed keeps its branch or
// sleep pending for as long as the test needs.
struct Branches {
  explicit Branches(asio::any_io_executor ex) : ex(ex), direct(ex), relay(ex) {}

  /// Opens the n-th sleep (0-based) once it was asked for.
  void advance(const std::string& sleep_entry, std::size_t n) {
    // `manual_sleep` stores its gate before it logs, so once the entry is seen `sleeps.at(n)`
    // exists. `n` counts all sleeps of the race: with a head start and then a tiebreak, the
    // tiebreak is 1.
    log.wait_for(sleep_entry);
    std::shared_ptr<Gate<bool>> g;
    {
      std::lock_guard l(lock);
      g = sleeps.at(n);
    }
    g->open(true);
  }

  asio::any_io_executor ex;
  EventLog log;
  Gate<BranchEnd> direct;
  Gate<BranchEnd> relay;
  // Guards `sleeps`, `relay_seen` and `direct_seen` while the coroutines may be writing them.
  std::mutex lock;
  std::vector<std::shared_ptr<Gate<bool>>> sleeps;
  std::optional<RelayPathInputs> relay_seen;
  std::optional<DirectRaceInputs> direct_seen;
  std::string direct_host;
  std::string relay_host;
  proto::records::DynamicNetworkProfile profile;
};

asio::awaitable<Result<ProbeStageAbortGuard>> dial(std::shared_ptr<client::ControllerContext> controller,
                                                   const std::string& address, const BranchEnd& end) {
  // A scripted error returns without touching the network; a dial goes through `probe_host` and
  // hands the open session over in a guard, so the race can abort it if it loses.
  if (!end.dial) co_return fail(end.error);
  auto stage = co_await probe_host(std::move(controller), address, end.expected);
  if (!stage) co_return fail(std::move(stage.error()));
  co_return ProbeStageAbortGuard(std::move(*stage));
}

// Takes the shared pointer by value, so the state outlives each suspension. The inputs are
// recorded before "direct start" is logged: a test that has seen the entry can read `direct_seen`.
// The lock's block ends before the first co_await, so no lock is held while suspended.
asio::awaitable<Result<ProbeStageAbortGuard>> scripted_direct(std::shared_ptr<Branches> b, DirectRaceInputs in) {
  {
    std::lock_guard l(b->lock);
    b->direct_seen = in;
  }
  b->log.add("direct start");
  auto end = co_await b->direct.wait();
  // An empty result means the wait ended without the test opening the gate, which is how a branch
  // given up by the race shows in the log.
  if (!end) {
    b->log.add("direct dropped");
    co_return fail("dropped");
  }
  co_return co_await dial(in.controller, b->direct_host, *end);
}

asio::awaitable<Result<RelayPathWin>> scripted_relay(std::shared_ptr<Branches> b, RelayPathInputs in) {
  {
    std::lock_guard l(b->lock);
    b->relay_seen = in;
  }
  b->log.add("relay start");
  auto end = co_await b->relay.wait();
  if (!end) {
    b->log.add("relay dropped");
    co_return fail("dropped");
  }
  b->log.add("relay ended");  // an error end reaches the race before anything the test opens next
  TRY_CO(auto guard, co_await dial(in.controller, b->relay_host, *end));
  // The kind is fixed here, so a relay win reads OfficialRelay even where the fixture's only relay
  // is the self-hosted one.
  co_return RelayPathWin{std::move(guard), pc::TransportPathKind::OfficialRelay};
}

// No real time passes: the duration is just logged, and the sleep ends when the test opens its
// gate. Head start and tiebreak therefore last exactly as long as a test wants.
asio::awaitable<void> manual_sleep(std::shared_ptr<Branches> b, milliseconds d) {
  auto g = std::make_shared<Gate<bool>>(b->ex);
  {
    std::lock_guard l(b->lock);
    b->sleeps.push_back(g);
  }
  b->log.add("sleep " + std::to_string(d.count()));
  (void)co_await g->wait();
}

// Each lambda keeps its own reference to the branches. The profile is read when the race asks for
// it, so changes a test makes before starting the connect count.
SmartConnectSeams seams_of(const std::shared_ptr<Branches>& b) {
  SmartConnectSeams s;
  s.direct = [b](DirectRaceInputs in) { return scripted_direct(b, std::move(in)); };
  s.relay = [b](RelayPathInputs in) { return scripted_relay(b, std::move(in)); };
  s.sleep = [b](milliseconds d) { return manual_sleep(b, d); };
  s.profile = [b] { return b->profile; };
  return s;
}

// A node on this machine (the same LAN), a self-hosted relay to race against, and a
// profile without UDP (no preflight).
struct Fixture {
  Fixture() : branches(std::make_shared<Branches>(h.executor())) {
    start_diag_log();
    branches->profile.enable_udp_hole_punch = false;
    branches->profile.enable_tcp_simul_open = false;
    branches->direct_host = direct_host.address();
    branches->relay_host = relay_host.address();
    in.controller = h.controller();
    in.caches = h.caches();
    in.controller_device_id = "phone-1";
    in.controller_device_name = "Test Phone";
    in.controller_os = "ios";
    in.node.device_id = kNode;
    // A loopback address gives the race locality SameLan and one LAN candidate, hence the head
    // start of 260 ms that most tests wait for.
    in.node.lan_addrs = {"127.0.0.1:17582"};
    in.self_hosted_relay = pc::SelfHostedRelayNode{};
    in.account_user_id = "user-1";
    in.timings = short_timings();
  }

  std::future<Result<SmartConnectWin>> start() { return h.start(smart_connect_mesh_node_internal(in, seams_of(branches))); }
  // The future completes when the host's one scripted session is over, so a test that keeps the
  // winner has to disconnect it before getting this result.
  std::future<bool> serve(test::FakeHost& host, std::string id, HostAnswer answer,
                          std::shared_ptr<const e2ee::HostIdentityKeypair> identity = nullptr) {
    return h.start(serve_once(host, std::move(id), answer, std::move(identity)));
  }

  // Declared first because the hosts and the branches are built on its strand and executor;
  // members are initialised in this order.
  Harness h;
  test::FakeHost direct_host{h.strand()};
  test::FakeHost relay_host{h.strand()};
  std::shared_ptr<Branches> branches;
  SmartConnectInputs in;
};

const BranchEnd kDialNode{.dial = true};

TEST(SmartConnectPlan, HeadStartRelayDelayTiebreakAndRelayChoice) {
  proto::records::DynamicNetworkProfile profile;  // 260 / 340 / 240, tiebreak 400
  const std::vector<std::string> none;
  const std::vector<std::string> cgnat = {"100.64.0.9:17582"};
  const std::vector<std::string> v6 = {"[2606:4700:4700::1111]:17582"};
  const std::vector<std::string> v4 = {"203.0.113.5:17582"};
  // Starts with a cloud session, which makes the relay possible; cases that need otherwise change
  // the copy.
  const auto facts = [](PeerLanLocality l, const std::vector<std::string>& c) {
    RacePlanFacts f;
    f.locality = l;
    f.candidates = c;
    f.has_direct_candidates = !c.empty();
    f.cloud_session = true;
    return f;
  };
  struct Case {
    const char* name;
    RacePlanFacts facts;
    std::uint32_t tiebreak_ms;
    RacePlan plan;
  };
  std::vector<Case> cases;
  cases.push_back({"same lan", facts(PeerLanLocality::SameLan, v4), 400, {260ms, 260ms, 400ms, true}});
  {
    auto f = facts(PeerLanLocality::SameLan, v4);
    f.pin_given = true;
    // A PIN together with candidates lengthens the relay delay from 260 to 320 ms and leaves the
    // head start alone. Without candidates the next case is back at 260.
    cases.push_back({"pin and candidates", f, 400, {260ms, 320ms, 400ms, true}});
    f.candidates = none;
    f.has_direct_candidates = false;
    cases.push_back({"pin without candidates", f, 400, {260ms, 260ms, 400ms, true}});
  }
  cases.push_back({"overlay", facts(PeerLanLocality::OverlayMesh, v4), 400, {340ms, 340ms, 400ms, true}});
  cases.push_back({"cgnat candidate", facts(PeerLanLocality::RemoteWan, cgnat), 400, {340ms, 340ms, 400ms, true}});
  cases.push_back({"ipv6 without ability", facts(PeerLanLocality::RemoteWan, v6), 400, {240ms, 240ms, 400ms, true}});
  {
    auto f = facts(PeerLanLocality::RemoteWan, v6);
    f.ipv6_direct_ability = true;
    cases.push_back({"ipv6 with ability", f, 400, {340ms, 340ms, 400ms, true}});
  }
  cases.push_back({"public ipv4", facts(PeerLanLocality::DifferentWan, v4), 400, {240ms, 240ms, 400ms, true}});
  {
    // `f` is changed step by step, so later cases inherit the earlier facts. Cloud plus open UDP
    // lifts a tiebreak of 100 to 260 ms; without the cloud it stays 100 and no relay is possible.
    // A self-hosted relay makes one possible again, and silent rules it out even then.
    auto f = facts(PeerLanLocality::DifferentWan, v4);
    f.udp_open = true;
    cases.push_back({"cloud and udp", f, 100, {240ms, 240ms, 260ms, true}});
    f.cloud_session = false;
    cases.push_back({"udp without cloud", f, 100, {240ms, 240ms, 100ms, false}});
    f.self_hosted_relay = true;
    cases.push_back({"self-hosted relay", f, 100, {240ms, 240ms, 100ms, true}});
    f.silent = true;
    cases.push_back({"silent", f, 100, {240ms, 240ms, 100ms, false}});
  }
  {
    // The counterpart to "cloud and udp": with UDP closed the tiebreak stays at 100, so the lift
    // needs both facts.
    auto f = facts(PeerLanLocality::DifferentWan, v4);
    cases.push_back({"cloud without udp", f, 100, {240ms, 240ms, 100ms, true}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    profile.relay_p2p_tiebreak_ms = c.tiebreak_ms;
    const RacePlan plan = plan_smart_connect_race(profile, c.facts);
    EXPECT_EQ(plan.head_start, c.plan.head_start);
    EXPECT_EQ(plan.relay_delay, c.plan.relay_delay);
    EXPECT_EQ(plan.tiebreak, c.plan.tiebreak);
    EXPECT_EQ(plan.relay_possible, c.plan.relay_possible);
  }
}

TEST(SmartConnect, RelayWaitsForTheHeadStartThenItsErrorStandsOverTheDirectOne) {
  Fixture f;
  auto connect = f.start();
  f.branches->advance("sleep 260", 0);
  f.branches->log.wait_for("relay start");
  f.branches->relay.open(BranchEnd{.error = "relay connect failed: reset"});
  // Fixes the order of the two failures: the relay's error is in before the direct branch is
  // released, and it is still the one returned.
  f.branches->log.wait_for("relay ended");
  f.branches->direct.open(BranchEnd{.error = "connection refused"});
  auto out = Harness::get(connect);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "relay connect failed: reset");
  const auto log = f.branches->log.entries();
  EXPECT_EQ(log.front(), "direct start");
  EXPECT_EQ(log.at(1), "sleep 260");
  // The relay path is given the node as its target, and no user interaction is excluded.
  ASSERT_TRUE(f.branches->relay_seen);
  EXPECT_EQ(f.branches->relay_seen->caches, f.h.caches());
  EXPECT_EQ(f.branches->relay_seen->target_device_id, kNode);
  EXPECT_EQ(f.branches->relay_seen->account_user_id, "user-1");
  // The text stops at the bracket because the addresses after it depend on the machine.
  EXPECT_TRUE(logged("smart_connect start target=node-1 locality=SameLan same_lan=true lan_cands=1 wan_cands=0 my_lan=["));
  EXPECT_TRUE(logged("smart_connect failed for target=node-1: relay connect failed: reset"));
}

TEST(SmartConnect, APinWithCandidatesHoldsTheRelayLongerAndADirectWinSkipsIt) {
  Fixture f;
  // A PIN plus the fixture's one candidate selects the 320 ms delay. Its gate stays closed, so the
  // relay cannot start before the direct win.
  f.in.security_pin = "1234";
  auto host = f.serve(f.direct_host, kNode, HostAnswer::welcome);
  auto connect = f.start();
  f.branches->log.wait_for("sleep 320");
  f.branches->direct.open(kDialNode);
  auto won = Harness::get(connect);
  ASSERT_TRUE(won) << won.error();
  EXPECT_EQ(won->kind, pc::TransportPathKind::DirectP2p);
  EXPECT_EQ(won->client->host_id(), kNode);
  EXPECT_FALSE(f.branches->log.contains("relay start"));
  won->client->disconnect();
  EXPECT_TRUE(Harness::get(host));

  // What the direct path was given; without an attempt id of the caller's, one was made.
  ASSERT_TRUE(f.branches->direct_seen);
  const DirectRaceInputs& d = *f.branches->direct_seen;
  EXPECT_EQ(d.caches, f.h.caches());
  EXPECT_EQ(d.candidates.lan, std::vector<std::string>{"127.0.0.1:17582"});
  EXPECT_TRUE(d.candidates.wan.empty());
  EXPECT_EQ(d.locality, PeerLanLocality::SameLan);
  EXPECT_TRUE(d.pin_given);
  // The fixture sets neither a cloud client nor an access token, so there is no cloud session.
  EXPECT_FALSE(d.cloud_session);
  EXPECT_FALSE(d.udp_open);
  EXPECT_EQ(d.lan_probe_timeout, 650ms);
  EXPECT_EQ(d.wan_probe_timeout, 1200ms);
  EXPECT_EQ(d.security_pin, "1234");
  EXPECT_EQ(d.account_user_id, "user-1");
  ASSERT_TRUE(d.attempt_id);
  // Four characters of "att_" and sixteen lowercase hex digits; the search below begins at index
  // 4, behind the prefix.
  EXPECT_EQ(d.attempt_id->size(), 20u);
  EXPECT_TRUE(d.attempt_id->starts_with("att_"));
  EXPECT_EQ(d.attempt_id->find_first_not_of("0123456789abcdef", 4), std::string::npos);
}

// These two errors are final for the node, unlike "connection refused": the connect ends with them
// although a relay is available. The head start is never opened, so nothing but the direct error
// can have ended it.
TEST(SmartConnect, TerminalDirectErrorsInTheHeadStartEndTheConnect) {
  for (const char* error : {"invalid_pin_or_token: 安全码错误", "cross_account: host of another account"}) {
    SCOPED_TRACE(error);
    Fixture f;
    auto connect = f.start();
    f.branches->log.wait_for("sleep 260");
    f.branches->direct.open(BranchEnd{.error = error});
    auto out = Harness::get(connect);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), error);
    EXPECT_FALSE(f.branches->log.contains("relay start"));
  }
}

TEST(SmartConnect, ADirectFailureStartsTheRelayAtOnce) {
  Fixture f;
  auto host = f.serve(f.relay_host, kNode, HostAnswer::welcome);
  auto connect = f.start();
  f.branches->log.wait_for("sleep 260");
  f.branches->direct.open(BranchEnd{.error = "connection refused"});
  f.branches->log.wait_for("relay start");  // the head start was never over
  f.branches->relay.open(kDialNode);
  auto won = Harness::get(connect);
  ASSERT_TRUE(won) << won.error();
  EXPECT_EQ(won->kind, pc::TransportPathKind::OfficialRelay);
  won->client->disconnect();
  EXPECT_TRUE(Harness::get(host));
}

// The mirror of the case above: while the direct branch is still pending, a relay error does not
// end the connect.
TEST(SmartConnect, ARelayFailureLeavesTheDirectPathAlone) {
  Fixture f;
  auto host = f.serve(f.direct_host, kNode, HostAnswer::welcome);
  auto connect = f.start();
  f.branches->advance("sleep 260", 0);
  f.branches->log.wait_for("relay start");
  f.branches->relay.open(BranchEnd{.error = "relay connect failed: reset"});
  f.branches->direct.open(kDialNode);
  auto won = Harness::get(connect);
  ASSERT_TRUE(won) << won.error();
  EXPECT_EQ(won->kind, pc::TransportPathKind::DirectP2p);
  won->client->disconnect();
  EXPECT_TRUE(Harness::get(host));
}

TEST(SmartConnect, ADirectSuccessInsideTheTiebreakBeatsTheRelayAndAbortsIt) {
  Fixture f;
  // One device behind both ways: the key pinned through the relay is the one seen directly.
  auto identity = std::make_shared<const e2ee::HostIdentityKeypair>(test::fresh_host_identity());
  auto relay_host = f.serve(f.relay_host, kNode, HostAnswer::welcome, identity);
  auto direct_host = f.serve(f.direct_host, kNode, HostAnswer::welcome, identity);
  auto connect = f.start();
  f.branches->advance("sleep 260", 0);
  f.branches->log.wait_for("relay start");
  f.branches->relay.open(kDialNode);
  // The tiebreak sleep is asked for once the relay has got through. Leaving its gate closed puts
  // the direct success inside the tiebreak.
  f.branches->log.wait_for("sleep 400");
  f.branches->direct.open(kDialNode);
  auto won = Harness::get(connect);
  ASSERT_TRUE(won) << won.error();
  EXPECT_EQ(won->kind, pc::TransportPathKind::DirectP2p);
  EXPECT_TRUE(Harness::get(relay_host));  // the relay session was aborted
  EXPECT_TRUE(logged("smart_connect tiebreak_winner=DirectP2p target=node-1 rtt="));
  won->client->disconnect();
  EXPECT_TRUE(Harness::get(direct_host));
}

TEST(SmartConnect, WhenTheTiebreakEndsFirstTheRelayWinsAndTheDirectPathIsDropped) {
  Fixture f;
  auto host = f.serve(f.relay_host, kNode, HostAnswer::welcome);
  auto connect = f.start();
  f.branches->advance("sleep 260", 0);
  f.branches->log.wait_for("relay start");
  f.branches->relay.open(kDialNode);
  // Index 1, since sleep 0 was the head start.
  f.branches->advance("sleep 400", 1);
  auto won = Harness::get(connect);
  ASSERT_TRUE(won) << won.error();
  EXPECT_EQ(won->kind, pc::TransportPathKind::OfficialRelay);
  // Waits instead of checking at once, because the dropped branch may unwind after the result is
  // already here.
  f.branches->log.wait_for("direct dropped");
  EXPECT_TRUE(logged("smart_connect used OfficialRelay instead of LAN for target=node-1 rtt="));
  won->client->disconnect();
  EXPECT_TRUE(Harness::get(host));
}

// After the relay got through, the tiebreak holds it back only for a direct race that can
// still win: one with an answered address, more addresses to come, or a probe younger than
// the relay's way. A race that cannot (every address silent all that time) is not waited for.
TEST(SmartConnect, TheTiebreakWaitsOnlyForADirectRaceThatCanStillWin) {
  struct Case {
    const char* name;
    std::uint32_t reached;
    bool more_to_come;
    bool probe_after_relay;
    bool waits;
  };
  const Case cases[] = {
      {"every address silent", 0, false, false, false},
      {"an address answered", 1, false, false, true},
      {"more addresses to come", 0, true, false, true},
      {"a probe younger than the relay", 0, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto host = f.serve(f.relay_host, kNode, HostAnswer::welcome);
    auto connect = f.start();
    f.branches->advance("sleep 260", 0);
    f.branches->log.wait_for("relay start");
    std::shared_ptr<DirectProgress> progress;
    {
      // `progress` is shared with the race, so values stored here are what it sees. It exists by
      // now, as the direct branch started before the relay.
      std::lock_guard l(f.branches->lock);
      progress = f.branches->direct_seen->progress;
    }
    ASSERT_TRUE(progress);
    progress->reached.store(c.reached);
    progress->more_to_come.store(c.more_to_come);
    // The current time is later than the relay's start, which was logged before; 0 is the clock's
    // epoch and so counts as older.
    progress->newest_probe_at.store(c.probe_after_relay ? std::chrono::steady_clock::now().time_since_epoch().count() : 0);
    // Set last, so that the numbers are in place when the race starts to rely on them. Tests that
    // leave it alone still get the 400 ms tiebreak.
    progress->reporting.store(true);
    f.branches->relay.open(kDialNode);
    // Where the race does not wait, no second sleep is requested, and waiting for its entry would
    // hang the test.
    if (c.waits) f.branches->advance("sleep 400", 1);
    auto won = Harness::get(connect);
    ASSERT_TRUE(won) << won.error();
    EXPECT_EQ(won->kind, pc::TransportPathKind::OfficialRelay);
    EXPECT_EQ(f.branches->log.contains("sleep 400"), c.waits);
    won->client->disconnect();
    EXPECT_TRUE(Harness::get(host));
  }
}

TEST(SmartConnect, SilentNeverStartsTheRelayAndAbortsAWinnerThatNeedsApproval) {
  Fixture f;
  f.in.silent = true;
  // The host answers that approval is pending, which needs a user. A silent connect may not ask
  // for one, so it gives up the session and returns an error.
  auto host = f.serve(f.direct_host, kNode, HostAnswer::pending);
  auto connect = f.start();
  f.branches->log.wait_for("direct start");
  f.branches->direct.open(kDialNode);
  auto out = Harness::get(connect);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), kSilentNeedsInteractiveAuth);
  EXPECT_TRUE(Harness::get(host));  // the pending handshake's connection was closed
  // The exact list also shows that no head start was timed: without a possible relay there is
  // nothing to hold back.
  EXPECT_EQ(f.branches->log.entries(), std::vector<std::string>{"direct start"});
}

TEST(SmartConnect, NoHeadStartStartsBothAtOnce) {
  Fixture f;
  f.branches->profile.lan_head_start_ms = 0;
  // The spaces check that a caller's id is trimmed, and then used in place of a generated one.
  f.in.attempt_id = " att_given ";
  auto connect = f.start();
  f.branches->log.wait_for("relay start");
  f.branches->direct.open(BranchEnd{.error = "connection refused"});
  // Polls for about five seconds at most (500 times 10 ms), because the scripted direct branch
  // logs no entry of its own when it ends with an error.
  for (int i = 0; i < 500 && !logged("LAN direct failed"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logged("LAN direct failed for target=node-1 (lan_cands=1): connection refused; falling back to relay"));
  f.branches->relay.open(BranchEnd{.error = "relay connect failed: reset"});
  EXPECT_EQ(Harness::get(connect).error(), "relay connect failed: reset");
  EXPECT_EQ(f.branches->direct_seen->attempt_id, "att_given");
  for (const auto& entry : f.branches->log.entries()) EXPECT_FALSE(entry.starts_with("sleep")) << entry;
}

TEST(SmartConnect, RefusalsBeforeAnythingStarts) {
  const struct {
    const char* controller;
    const char* node;
    std::string_view error;
    bool caches = true;
  } cases[] = {
      {" node-1 ", "node-1\t", kSelfConnectionForbidden},
      {"phone-1", "   ", kNodeWithoutDeviceId},
      {"", "", kNodeWithoutDeviceId},
      {"phone-1", "node-1", kNoCloudCaches, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    Fixture f;
    f.in.controller_device_id = c.controller;
    f.in.node.device_id = c.node;
    if (!c.caches) f.in.caches.reset();
    auto connect = f.start();
    EXPECT_EQ(Harness::get(connect).error(), c.error);
    EXPECT_TRUE(f.branches->log.entries().empty());
  }
}

TEST(SmartConnect, AnotherHostBehindTheWinnerIsRefusedAndItsNewPinRemoved) {
  for (const bool node_pinned_before : {false, true}) {
    SCOPED_TRACE(node_pinned_before);
    Fixture f;
    // With no cloud session either, this leaves no possible relay, so the direct result alone
    // decides.
    f.in.self_hosted_relay.reset();  // direct only
    if (node_pinned_before) {
      const auto key = test::fresh_host_identity();
      ASSERT_TRUE(f.h.controller()->pinned_hosts.verify_or_pin(kNode, key.pubkey_hex(), std::nullopt));
    }
    auto host = f.serve(f.direct_host, "other", HostAnswer::welcome);
    auto connect = f.start();
    // The dial accepts any host id here, so the mismatch has to be found by smart connect's own
    // check of the winner.
    f.branches->direct.open(BranchEnd{.dial = true, .expected = std::nullopt});
    auto out = Harness::get(connect);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(),
              "HOST_IDENTITY_MISMATCH: 目标设备标识不匹配（期望 node-1，实际 other），已自动阻断可疑重定向连接");
    EXPECT_TRUE(Harness::get(host));
    // Without an earlier pin for node-1, the pin that the dial made for "other" is gone after the
    // refusal; with one, the pin for "other" stays.
    EXPECT_EQ(f.h.controller()->pinned_hosts.get("other").has_value(), node_pinned_before);
  }
}

TEST(SmartConnect, ThePublishedKeyMustMatchTheKeySeen) {
  for (const bool matches : {true, false}) {
    SCOPED_TRACE(matches);
    Fixture f;
    f.in.self_hosted_relay.reset();
    auto identity = std::make_shared<const e2ee::HostIdentityKeypair>(test::fresh_host_identity());
    // The padding checks that the published key is trimmed before the comparison. In the second
    // round it is the key of an unrelated fresh identity.
    f.in.node.public_key_hex = " " + (matches ? identity->pubkey_hex() : test::fresh_host_identity().pubkey_hex()) + " ";
    auto host = f.serve(f.direct_host, kNode, HostAnswer::welcome, identity);
    auto connect = f.start();
    f.branches->direct.open(kDialNode);
    auto out = Harness::get(connect);
    if (matches) {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(f.h.controller()->pinned_hosts.get(kNode), identity->pubkey_hex());
      out->client->disconnect();
    } else {
      ASSERT_FALSE(out);
      EXPECT_TRUE(out.error().starts_with("HOST_IDENTITY_MISMATCH: 被控设备公钥指纹不匹配")) << out.error();
      // The dial itself succeeded, so a refusal must also leave no pin for the node behind.
      EXPECT_FALSE(f.h.controller()->pinned_hosts.get(kNode));
    }
    EXPECT_TRUE(Harness::get(host));
  }
}


TEST(SmartConnect, OnlyADirectSessionIsReportedToTheSessionLog) {
  Fixture f;
  test::TestCloud cloud;
  test::TempDir dir("tavo-smart-telemetry");
  const auto ca = dir.path() / "ca.pem";
  test::put_file(ca, cloud.ca_pem());
  auto settings = cloud_http_client_settings(true);
  // The test cloud's certificate is signed by its own CA, which the HTTP client has to be told to
  // accept.
  settings.extra_ca_file = ca.string();
  auto http = HttpClient::build(settings);
  ASSERT_TRUE(http) << http.error();
  cloud.add_account("ann@example.test", "pw-1", "Ann");
  const std::string token = cloud.sign_in_device("ann@example.test", test::TestDevice{"phone-1", "Phone"}).access_token;
  f.in.cloud_client.emplace(cloud.base_url(), *http, *http);
  f.in.access_token = token;
  f.in.self_hosted_relay.reset();  // the cloud session makes the relay possible
  // Both hosts answer as node-1, and the key pinned through the relay must match the one seen
  // directly later.
  const auto identity = std::make_shared<const e2ee::HostIdentityKeypair>(test::fresh_host_identity());

  // Through the relay first: nothing is reported.
  auto relay_host = f.serve(f.relay_host, kNode, HostAnswer::welcome, identity);
  // Calls `smart_connect_mesh_node` and not `f.start()`, which goes to the internal function,
  // because the reporting is what is tested here.
  auto via_relay = f.h.start(smart_connect_mesh_node(f.in, seams_of(f.branches)));
  f.branches->advance("sleep 260", 0);
  f.branches->relay.open(kDialNode);
  f.branches->advance("sleep 400", 1);
  auto relayed = Harness::get(via_relay);
  ASSERT_TRUE(relayed) << relayed.error();
  EXPECT_EQ(relayed->kind, pc::TransportPathKind::OfficialRelay);

  // Then directly, on a fresh race: one "start" for the node.
  auto fresh = std::make_shared<Branches>(f.h.executor());
  fresh->profile = f.branches->profile;
  fresh->direct_host = f.direct_host.address();
  auto direct_host = f.serve(f.direct_host, kNode, HostAnswer::welcome, identity);
  auto direct = f.h.start(smart_connect_mesh_node(f.in, seams_of(fresh)));
  fresh->direct.open(kDialNode);
  auto won = Harness::get(direct);
  ASSERT_TRUE(won) << won.error();
  EXPECT_EQ(won->kind, pc::TransportPathKind::DirectP2p);

  // The report may reach the cloud after the connect has returned, so this polls for up to about
  // 20 seconds (2000 times 10 ms).
  auto log = cloud.session_log();
  for (int i = 0; i < 2000 && log.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    log = cloud.session_log();
  }
  // One entry after two sessions: the direct one was reported and the relayed one before it was
  // not.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].authorization, "Bearer " + token);
  EXPECT_NE(log[0].body.find(R"("event":"start")"), std::string::npos) << log[0].body;
  EXPECT_NE(log[0].body.find(R"("targetDeviceId":"node-1")"), std::string::npos) << log[0].body;
  relayed->client->disconnect();
  won->client->disconnect();
  EXPECT_TRUE(Harness::get(relay_host));
  EXPECT_TRUE(Harness::get(direct_host));
}

}  // namespace
}  // namespace tavo::remote::cloud::smart_connect_test
