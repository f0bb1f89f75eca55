// The direct race with scripted probes, discovery, punch and hold-back: which addresses are
// probed, in which order, with what, and how the run ends. Probes that must reach a host
// reach a scripted one on loopback, so a dropped session is seen by that host.
#include "remote/cloud/direct_race.hpp"

#include <gtest/gtest.h>

#include <map>

#include "remote/cloud/path_race_test_support.hpp"

namespace tavo::remote::cloud::direct_race_test {
namespace {

using namespace path_race_test;
using std::chrono::milliseconds;

constexpr const char* kNode = "node-1";

// How one scripted probe ends: with an error text, or by dialling the scripted host (with
// the host the race expects, or none, as a careless prober would).
struct Outcome {
  std::string error = "connection refused";
  bool dial_host = false;
  bool keep_expected = true;
};

// What a probe was asked.
struct Seen {
  std::string address;
  std::optional<std::string> expected_host;
  std::optional<std::string> attempt_id;
  std::optional<std::string> account_user_id;
  bool secret = false;
};

struct Script {
  explicit Script(asio::any_io_executor ex) : ex(ex), hold_back(ex) {}

  std::shared_ptr<Gate<Outcome>> gate(const std::string& address) {
    auto g = std::make_shared<Gate<Outcome>>(ex);
    gated[address] = g;
    return g;
  }
  std::vector<Seen> seen_copy() {
    std::lock_guard l(lock);
    return seen;
  }
  std::vector<std::string> probed() {
    std::vector<std::string> out;
    for (const auto& s : seen_copy()) out.push_back(s.address);
    return out;
  }

  asio::any_io_executor ex;
  EventLog log;
  std::mutex lock;
  std::map<std::string, Outcome> fixed;
  std::map<std::string, std::shared_ptr<Gate<Outcome>>> gated;
  std::vector<Seen> seen;
  std::string host_address;
  std::optional<std::string> discovery_answer;
  std::vector<std::string> punch_answer;
  std::optional<UdpPunchInputs> punch_seen;
  Gate<bool> hold_back;  // never opened unless a test says so
};

asio::awaitable<Result<client::TrpProbeStage>> scripted_probe(std::shared_ptr<Script> s, client::ConnectRequest req) {
  std::shared_ptr<Gate<Outcome>> gate;
  std::optional<Outcome> outcome;
  {
    std::lock_guard l(s->lock);
    s->seen.push_back(Seen{req.address, req.expected_host_id, req.attempt_id, req.account_user_id, req.secret.has_value()});
    if (auto it = s->fixed.find(req.address); it != s->fixed.end()) outcome = it->second;
    if (auto it = s->gated.find(req.address); it != s->gated.end()) gate = it->second;
  }
  s->log.add("start " + req.address);
  if (gate) {
    outcome = co_await gate->wait();
    if (!outcome) {
      s->log.add("dropped " + req.address);
      co_return fail("dropped");
    }
  }
  if (!outcome) outcome = Outcome{};
  s->log.add("end " + req.address);
  if (outcome->dial_host) {
    co_return co_await probe_host(req.controller, s->host_address,
                                  outcome->keep_expected ? req.expected_host_id : std::nullopt, req.on_reached);
  }
  co_return fail(outcome->error);
}

asio::awaitable<std::optional<std::string>> scripted_discovery(std::shared_ptr<Script> s, std::string host,
                                                               std::vector<std::string> hints, std::uint64_t wait_ms) {
  std::string entry = "discovery " + host + " " + std::to_string(wait_ms);
  for (const auto& h : hints) entry += " " + h;
  s->log.add(entry);
  co_return s->discovery_answer;
}

asio::awaitable<std::vector<std::string>> scripted_punch(std::shared_ptr<Script> s, UdpPunchInputs in) {
  {
    std::lock_guard l(s->lock);
    s->punch_seen = in;
  }
  s->log.add("punch");
  co_return s->punch_answer;
}

asio::awaitable<void> scripted_hold_back(std::shared_ptr<Script> s) {
  if (co_await s->hold_back.wait()) s->log.add("hold-back over");
}

DirectRaceSeams seams_of(const std::shared_ptr<Script>& s) {
  DirectRaceSeams seams;
  seams.probe = [s](client::ConnectRequest r) { return scripted_probe(s, std::move(r)); };
  seams.lan_discovery = [s](std::string host, std::vector<std::string> hints, std::uint64_t wait_ms,
                            std::shared_ptr<const net::LocalInterfaces>) {
    return scripted_discovery(s, std::move(host), std::move(hints), wait_ms);
  };
  seams.punch = [s](UdpPunchInputs in) { return scripted_punch(s, std::move(in)); };
  seams.hold_back = [s](milliseconds) { return scripted_hold_back(s); };
  return seams;
}

DirectRaceInputs inputs(std::shared_ptr<client::ControllerContext> controller, std::vector<std::string> lan,
                        std::vector<std::string> wan, PeerLanLocality locality = PeerLanLocality::RemoteWan) {
  DirectRaceInputs in;
  in.controller = std::move(controller);
  in.caches = std::make_shared<CloudCaches>();
  in.candidates.lan = std::move(lan);
  in.candidates.wan = std::move(wan);
  in.locality = locality;
  in.node.device_id = std::string(" ") + kNode + " ";
  in.node.lan_addrs = {"192.168.1.30:17582"};
  in.controller_device_id = "phone-1";
  in.controller_device_name = "Test Phone";
  in.controller_os = "ios";
  in.account_user_id = "user-1";
  in.attempt_id = "att_0123456789abcdef";
  in.timings = short_timings();
  // The probes are scripted or reach a fake host on loopback, whose real handshake a loaded
  // machine's sanitizer build can keep past the 0.65 s LAN bound; no test here is about it.
  in.lan_probe_timeout = std::chrono::seconds(10);
  in.wan_probe_timeout = std::chrono::seconds(10);
  return in;
}

void with_pin(DirectRaceInputs& in) {
  in.security_pin = " 1234 ";
  in.pin_given = true;
}

std::ptrdiff_t position(const std::vector<std::string>& entries, const std::string& entry) {
  const auto it = std::ranges::find(entries, entry);
  EXPECT_NE(it, entries.end()) << entry;
  return it - entries.begin();
}

TEST(DirectProbeLimit, LanLimitOnlyForLoopbackAndPrivateLanIpv4) {
  const milliseconds lan{650};
  const milliseconds wan{1200};
  const struct {
    const char* address;
    milliseconds limit;
  } cases[] = {
      {"192.168.1.30:17582", lan},      {"127.0.0.1:17582", lan},          {"10.0.0.5:5000", lan},
      {"172.16.4.4:17582", lan},        {"100.64.0.9:17582", wan},         {"203.0.113.5:17582", wan},
      {"[fd00::5]:17582", wan},         {"[::1]:17582", wan},              {"udp://192.168.1.30:17582", wan},
      {"desk.local:17582", wan},        {"192.168.1.30", wan},             {"", wan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(direct_probe_limit(c.address, lan, wan), c.limit);
  }
}

TEST(DirectRace, WithAPinTheNextProbeStartsOnlyAfterTheLastEnded) {
  Harness h;
  auto s = std::make_shared<Script>(h.executor());
  auto first = s->gate("192.168.1.30:17582");
  auto second = s->gate("192.168.1.31:17582");
  auto in = inputs(h.controller(), {"192.168.1.30:17582", "192.168.1.31:17582"}, {});
  with_pin(in);
  auto race = h.start(race_direct_candidates(in, seams_of(s)));

  s->log.wait_for("start 192.168.1.30:17582");
  first->open(Outcome{});
  s->log.wait_for("start 192.168.1.31:17582");
  second->open(Outcome{});
  auto out = Harness::get(race);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), kDirectUnreachable);

  const auto log = s->log.entries();
  EXPECT_LT(position(log, "end 192.168.1.30:17582"), position(log, "start 192.168.1.31:17582"));
  // Every probe names the node (trimmed) as the host it expects, carries its own copy of the
  // PIN, the account's user id and the connect's attempt id.
  const auto seen = s->seen_copy();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& p : seen) {
    SCOPED_TRACE(p.address);
    EXPECT_EQ(p.expected_host, kNode);
    EXPECT_EQ(p.attempt_id, "att_0123456789abcdef");
    EXPECT_EQ(p.account_user_id, "user-1");
    EXPECT_TRUE(p.secret);
  }
}

// The race shows the tiebreak whether any address answered (a host's WebSocket opened)
// and, once it is over, that nothing more can come.
TEST(DirectRace, ItShowsWhetherAnAddressAnswered) {
  for (const bool host_there : {false, true}) {
    SCOPED_TRACE(host_there);
    Harness h;
    test::FakeHost fh(h.strand());
    auto s = std::make_shared<Script>(h.executor());
    s->host_address = fh.address();
    s->fixed["192.168.1.30:17582"] = Outcome{.error = "connection refused"};
    if (host_there) s->fixed["192.168.1.31:17582"] = Outcome{.dial_host = true};
    auto host = host_there ? h.start(serve_once(fh, kNode, HostAnswer::welcome)) : std::future<bool>{};
    auto in = inputs(h.controller(), {"192.168.1.30:17582", "192.168.1.31:17582"}, {});
    in.progress = std::make_shared<DirectProgress>();
    auto out = h.run(race_direct_candidates(in, seams_of(s)));
    EXPECT_EQ(out.has_value(), host_there);
    EXPECT_TRUE(in.progress->reporting.load());
    EXPECT_EQ(in.progress->reached.load(), host_there ? 1u : 0u);
    EXPECT_GT(in.progress->newest_probe_at.load(), 0);
    if (!host_there) EXPECT_FALSE(in.progress->more_to_come.load());
    { auto dropped = std::move(out); }
    if (host_there) EXPECT_TRUE(Harness::get(host));
  }
}

TEST(DirectRace, AnotherHostIsDroppedAndTheRunGoesOn) {
  // The client refuses a host stating another id itself; a probe made without the expected
  // host brings that host's stage back, which the race drops.
  for (const bool keep_expected : {true, false}) {
    SCOPED_TRACE(keep_expected);
    Harness h;
    test::FakeHost fh(h.strand());
    auto s = std::make_shared<Script>(h.executor());
    s->host_address = fh.address();
    s->fixed["192.168.1.30:17582"] = Outcome{.dial_host = true, .keep_expected = keep_expected};
    s->fixed["192.168.1.31:17582"] = Outcome{.dial_host = true};
    auto hosts = h.start([](test::FakeHost& fh) -> asio::awaitable<std::pair<bool, bool>> {
      const bool intruder_closed = co_await serve_once(fh, "intruder", HostAnswer::welcome);
      const bool node_closed = co_await serve_once(fh, kNode, HostAnswer::welcome);
      co_return std::pair{intruder_closed, node_closed};
    }(fh));
    auto in = inputs(h.controller(), {"192.168.1.30:17582", "192.168.1.31:17582"}, {});
    with_pin(in);  // one at a time: the intruder answers first

    auto won = h.run(race_direct_candidates(in, seams_of(s)));
    ASSERT_TRUE(won) << won.error();
    EXPECT_EQ(won->host_id(), kNode);
    { auto dropped = std::move(*won); }  // the winner's session ends with its guard
    const auto [intruder_closed, node_closed] = Harness::get(hosts);
    EXPECT_TRUE(intruder_closed);
    EXPECT_TRUE(node_closed);
  }
}

TEST(DirectRace, CrossAccountTextsWaitAndTheFirstIsTheAnswer) {
  Harness h;
  auto s = std::make_shared<Script>(h.executor());
  s->fixed["192.168.1.30:17582"] = Outcome{.error = "cross_account: first host"};
  s->fixed["192.168.1.31:17582"] = Outcome{.error = "cross-account: second host"};
  s->fixed["192.168.1.32:17582"] = Outcome{.error = "connection reset"};
  auto in = inputs(h.controller(), {"192.168.1.30:17582", "192.168.1.31:17582", "192.168.1.32:17582"}, {});
  with_pin(in);
  auto out = h.run(race_direct_candidates(in, seams_of(s)));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "cross_account: first host");
  EXPECT_EQ(s->probed().size(), 3u);  // the cross-account answers did not stop the others
}

TEST(DirectRace, AnotherTerminalErrorEndsTheRunAndDropsTheOtherProbes) {
  Harness h;
  auto s = std::make_shared<Script>(h.executor());
  auto slow = s->gate("203.0.113.5:17582");
  s->fixed["192.168.1.30:17582"] = Outcome{.error = "invalid_pin_or_token: 安全码错误"};
  auto out = h.run(
      race_direct_candidates(inputs(h.controller(), {"192.168.1.30:17582"}, {"203.0.113.5:17582"}), seams_of(s)));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "invalid_pin_or_token: 安全码错误");
  s->log.wait_for("dropped 203.0.113.5:17582");
}

TEST(DirectRace, OnTheSameLanWanStartsOnceNothingNearIsLeft) {
  Harness h;
  auto s = std::make_shared<Script>(h.executor());  // the hold-back never ends by itself
  auto in = inputs(h.controller(), {"192.168.1.30:17582"}, {"203.0.113.5:17582"}, PeerLanLocality::SameLan);
  auto out = h.run(race_direct_candidates(in, seams_of(s)));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), kDirectUnreachable);
  const auto log = s->log.entries();
  const auto wan = position(log, "start 203.0.113.5:17582");
  EXPECT_LT(position(log, "end 192.168.1.30:17582"), wan);
  EXPECT_LT(position(log, "discovery node-1 90 192.168.1.30:17582"), wan);
  EXPECT_FALSE(s->log.contains("hold-back over"));
}

TEST(DirectRace, OnTheSameLanTheHoldBackStartsWan) {
  Harness h;
  auto s = std::make_shared<Script>(h.executor());
  auto lan = s->gate("192.168.1.30:17582");
  auto wan = s->gate("203.0.113.5:17582");
  auto in = inputs(h.controller(), {"192.168.1.30:17582"}, {"203.0.113.5:17582"}, PeerLanLocality::SameLan);
  auto race = h.start(race_direct_candidates(in, seams_of(s)));
  s->log.wait_for("start 192.168.1.30:17582");
  s->hold_back.open(true);
  s->log.wait_for("start 203.0.113.5:17582");  // while the LAN probe still runs
  wan->open(Outcome{});
  lan->open(Outcome{});
  EXPECT_EQ(Harness::get(race).error(), kDirectUnreachable);
}

TEST(DirectRace, DiscoveryAnswersAreProbedOnlyWhenNew) {
  const struct {
    std::optional<std::string> answer;
    std::vector<std::string> probed;
  } cases[] = {
      {std::nullopt, {"192.168.1.30:17582"}},
      {"192.168.1.40:0", {"192.168.1.30:17582"}},
      {"", {"192.168.1.30:17582"}},
      {"192.168.1.30:17582", {"192.168.1.30:17582"}},
      {"192.168.1.41:17582", {"192.168.1.30:17582", "192.168.1.41:17582"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.value_or("none"));
    Harness h;
    auto s = std::make_shared<Script>(h.executor());
    s->discovery_answer = c.answer;
    auto out = h.run(race_direct_candidates(inputs(h.controller(), {"192.168.1.30:17582"}, {}), seams_of(s)));
    EXPECT_EQ(out.error(), kDirectUnreachable);
    auto probed = s->probed();
    std::ranges::sort(probed);
    EXPECT_EQ(probed, c.probed);
  }
}

TEST(DirectRace, DiscoveryRunsOnlyForANamedNodeNearbyOrWithoutWanCandidates) {
  const struct {
    const char* node;
    PeerLanLocality locality;
    bool my_lan;
    std::vector<std::string> wan;
    bool discovery;
  } cases[] = {
      {"node-1", PeerLanLocality::RemoteWan, false, {"203.0.113.5:17582"}, false},
      {"node-1", PeerLanLocality::SameLan, false, {"203.0.113.5:17582"}, true},
      {"node-1", PeerLanLocality::RemoteWan, true, {"203.0.113.5:17582"}, true},
      {"node-1", PeerLanLocality::DifferentWan, false, {}, true},
      {"  ", PeerLanLocality::SameLan, true, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.node << " " << static_cast<int>(c.locality) << " " << c.my_lan);
    Harness h;
    auto s = std::make_shared<Script>(h.executor());
    auto in = inputs(h.controller(), {"192.168.1.30:17582"}, c.wan, c.locality);
    in.node.device_id = c.node;
    in.candidates.my_lan = c.my_lan;
    (void)h.run(race_direct_candidates(in, seams_of(s)));
    EXPECT_EQ(s->log.contains("discovery node-1 90 192.168.1.30:17582"), c.discovery);
  }
}

TEST(DirectRace, PunchAnswersAreProbedOnceAndOnlyWhenThePunchIsAllowed) {
  const std::string wan = "203.0.113.5:17582";
  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed);
    Harness h;
    auto s = std::make_shared<Script>(h.executor());
    s->punch_answer = {"udp://198.51.100.9:7000", wan, "udp://198.51.100.9:0", "", "udp://198.51.100.9:7000"};
    auto in = inputs(h.controller(), {}, {wan});
    in.cloud_session = true;
    in.udp_open = allowed;
    in.stun_timeout = milliseconds(140);
    in.enable_ipv6_direct = false;
    auto out = h.run(race_direct_candidates(in, seams_of(s)));
    EXPECT_EQ(out.error(), kDirectUnreachable);
    auto probed = s->probed();
    std::ranges::sort(probed);
    if (!allowed) {
      EXPECT_FALSE(s->log.contains("punch"));
      EXPECT_EQ(probed, std::vector<std::string>{wan});
      continue;
    }
    EXPECT_EQ(probed, (std::vector<std::string>{wan, "udp://198.51.100.9:7000"}));
    ASSERT_TRUE(s->punch_seen);
    EXPECT_EQ(s->punch_seen->caches, in.caches);
    EXPECT_EQ(s->punch_seen->target_device_id, kNode);
    EXPECT_EQ(s->punch_seen->controller_device_id, "phone-1");
    EXPECT_EQ(s->punch_seen->stun_budget, milliseconds(140));
    EXPECT_FALSE(s->punch_seen->ipv6_lan);
  }
}

}  // namespace
}  // namespace tavo::remote::cloud::direct_race_test
