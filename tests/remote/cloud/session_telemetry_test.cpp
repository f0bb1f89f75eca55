// Peer-to-peer session telemetry against the test cloud's session log, with a real
// controller session to a scripted host on loopback: the exact bodies, the events of a
// session's life read from an injected clock, and the sessions that report nothing.
#include "remote/cloud/session_telemetry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <boost/json/parse.hpp>

#include "base/runtime.hpp"
#include "remote/client/client_test_support.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::remote::cloud {
namespace session_telemetry_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using client::TrpRemoteClient;
using proto::cloud::TransportPathKind;
using Clock = std::chrono::steady_clock;

TEST(SessionTelemetry, PeerKindFollowsTheConnectedAddress) {
  struct Case {
    std::string_view endpoint;
    std::string_view kind;
  };
  const Case cases[] = {
      {"192.168.1.20:17582", "lan"},
      {"127.0.0.1:17582", "lan"},
      {"10.1.2.3:1", "lan"},
      {"172.31.0.9:1", "lan"},
      {"169.254.3.4:1", "lan"},
      {"100.101.102.103:17582", "sdwan"},
      {"udp://100.64.0.1:40000", "sdwan"},
      {"203.0.113.9:17582", "wan_p2p"},
      {"172.32.0.9:1", "wan_p2p"},
      {"[2001:db8::7]:17582", "ipv6"},
      {"[::1]:17582", "ipv6"},
      {"udp://192.168.1.20:17582", "lan"},
      {"udp://203.0.113.9:40000", "wan_p2p"},
      {"udp://[2001:db8::7]:40000", "wan_p2p"},
      {"192.168.1.20", "wan_p2p"},
      {"desk.example:17582", "wan_p2p"},
      {" 192.168.1.20:17582", "wan_p2p"},
      {"", "wan_p2p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(p2p_peer_kind(c.endpoint), c.kind);
  }
}

/// One reported event, read back from its body.
struct Event {
  std::string session_id;
  std::string event;
  std::uint64_t duration_secs = 0;
  std::string target;
};

Event read_event(const std::string& body) {
  const auto v = boost::json::parse(body).as_object();
  return {std::string(v.at("sessionId").as_string()), std::string(v.at("event").as_string()),
          v.at("durationSecs").to_number<std::uint64_t>(), std::string(v.at("targetDeviceId").as_string())};
}

bool is_p2p_session_id(std::string_view id) {
  if (id.size() != 40 || !id.starts_with("p2p-")) return false;
  const std::string_view u = id.substr(4);
  for (std::size_t i = 0; i < u.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen != (u[i] == '-')) return false;
    if (!hyphen && std::string_view("0123456789abcdef").find(u[i]) == std::string_view::npos) return false;
  }
  return u[14] == '4' && std::string_view("89ab").find(u[19]) != std::string_view::npos;
}

/// A clock that answers the listed instants in turn (the last one from then on) and may
/// act when a given reading is taken.
class ScriptedClock {
 public:
  explicit ScriptedClock(std::vector<std::chrono::seconds> offsets) : offsets_(std::move(offsets)) {}

  std::function<Clock::time_point()> reader(std::size_t act_at = SIZE_MAX, std::function<void()> act = {}) {
    return [this, act_at, act = std::move(act)] {
      const std::size_t i = readings_.fetch_add(1);
      if (i == act_at && act) act();
      return base_ + offsets_[std::min(i, offsets_.size() - 1)];
    };
  }

 private:
  const Clock::time_point base_ = Clock::now();
  std::vector<std::chrono::seconds> offsets_;
  std::atomic<std::size_t> readings_{0};
};

class SessionTelemetryCloud : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create(2);
    ASSERT_TRUE(rt) << rt.error();
    rt_ = std::move(*rt);
    controller_ = std::make_shared<client::ControllerContext>(dir_.path());
    host_ = std::make_unique<test::FakeHost>(asio::make_strand(rt_->executor()));
    const auto ca = dir_.path() / "ca.pem";
    test::put_file(ca, cloud_.ca_pem());
    auto s = cloud_http_client_settings(true);
    s.extra_ca_file = ca.string();
    auto http = HttpClient::build(s);
    ASSERT_TRUE(http) << http.error();
    http_ = *http;
    cloud_.add_account("ann@example.test", "pw-1", "Ann");
    token_ = cloud_.sign_in_device("ann@example.test", test::TestDevice{"phone-1", "Phone"}).access_token;
  }
  void TearDown() override {
    host_.reset();
    rt_.reset();
  }

  /// A live session: the host welcomes it, then reads until it ends. Each session's host
  /// has an identity of its own, so each has its own id.
  TrpRemoteClient::Ptr connect() {
    auto host = [](test::FakeHost& fh, std::string host_id) -> asio::awaitable<Result<bool>> {
      TRY_CO(auto conn, co_await client::client_test::welcomed(fh, std::move(host_id)));
      co_return co_await conn.wait_end(60s);
    };
    const std::string host_id = "desk-" + std::to_string(hosts_.size() + 1);
    hosts_.push_back(asio::co_spawn(asio::make_strand(rt_->executor()), host(*host_, host_id), asio::use_future));
    client::ConnectRequest r;
    r.controller = controller_;
    r.address = host_->address();
    r.client_name = "Phone";
    r.client_platform = "ios";
    auto done = asio::co_spawn(asio::make_strand(rt_->executor()),
                               TrpRemoteClient::connect_with_account(std::move(r)), asio::use_future);
    if (done.wait_for(30s) != std::future_status::ready) ADD_FAILURE() << "connect did not finish";
    auto s = done.get();
    if (!s) throw std::runtime_error(s.error());
    return *s;
  }

  /// Starts the reporter as a command on the runtime would.
  void spawn(const std::shared_ptr<TrpRemoteClient>& session, std::optional<std::string> token,
             std::string target = " desk-9 ", TransportPathKind kind = TransportPathKind::DirectP2p,
             TelemetryTimings timings = {}, bool with_cloud = true) {
    Runtime::Enter enter(rt_.get());
    std::optional<CloudClient> cloud;
    if (with_cloud) cloud.emplace(cloud_.base_url(), http_, http_);
    maybe_spawn_p2p_session_telemetry(cloud, token, "  ctl-1 ", " My Phone\t", " ios ", target, session, kind,
                                      std::move(timings));
  }

  /// The session log once it holds `count` entries (a failure after 20 s).
  std::vector<test::SessionLogEntry> log_of(std::size_t count) {
    const auto deadline = Clock::now() + 20s;
    auto log = cloud_.session_log();
    while (log.size() < count && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      log = cloud_.session_log();
    }
    EXPECT_GE(log.size(), count);
    return log;
  }

  std::vector<Event> events_of(std::size_t count) {
    std::vector<Event> out;
    for (const auto& e : log_of(count)) out.push_back(read_event(e.body));
    return out;
  }

  test::TempDir dir_{"tavo-session-telemetry"};
  std::shared_ptr<client::ControllerContext> controller_;
  std::unique_ptr<Runtime> rt_;
  std::unique_ptr<test::FakeHost> host_;
  std::vector<std::future<Result<bool>>> hosts_;
  test::TestCloud cloud_;
  HttpClientHandle http_;
  std::string token_;
};

TEST_F(SessionTelemetryCloud, StartThenEndWithTheExactBodiesAndTheElapsedSeconds) {
  const auto session = connect();
  ASSERT_TRUE(session);
  ScriptedClock clock({0s, 10s});
  spawn(session, "  " + token_ + " \n", " desk-9 ", TransportPathKind::DirectP2p, {.now = clock.reader()});

  const auto started = log_of(1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].authorization, "Bearer " + token_);
  const std::string sid = read_event(started[0].body).session_id;
  EXPECT_TRUE(is_p2p_session_id(sid)) << sid;
  const auto body = [&](std::string_view event, int secs) {
    return R"({"controllerDeviceId":"ctl-1","controllerDeviceName":"My Phone","controllerOs":"ios","durationSecs":)" +
           std::to_string(secs) + R"(,"event":")" + std::string(event) + R"(","peerKind":"lan","sessionId":")" + sid +
           R"(","targetDeviceId":"desk-9"})";
  };
  EXPECT_EQ(started[0].body, body("start", 0));

  session->disconnect();
  const auto log = log_of(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].authorization, "Bearer " + token_);
  EXPECT_EQ(log[1].body, body("end", 10));
}

TEST_F(SessionTelemetryCloud, ASessionEndedBeforeSetUpReportsItsEndAtOnce) {
  const auto session = connect();
  ASSERT_TRUE(session);
  session->disconnect();
  ScriptedClock clock({0s, 3s});
  // The heartbeat period is far beyond the wait for the log: the end comes from the signal.
  spawn(session, token_, " desk-9 ", TransportPathKind::DirectP2p, {.heartbeat = 1h, .now = clock.reader()});
  const auto events = events_of(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "start");
  EXPECT_EQ(events[0].duration_secs, 0u);
  EXPECT_EQ(events[1].event, "end");
  EXPECT_EQ(events[1].duration_secs, 3u);
  EXPECT_EQ(events[1].session_id, events[0].session_id);
}

TEST_F(SessionTelemetryCloud, HeartbeatsWhileTheSessionLasts) {
  const auto session = connect();
  ASSERT_TRUE(session);
  // Readings: set-up, the first heartbeat, the second (the session ends as it is taken),
  // the end.
  ScriptedClock clock({0s, 30s, 60s, 65s});
  std::weak_ptr<TrpRemoteClient> weak = session;
  auto end_session = [weak] {
    if (auto s = weak.lock()) s->disconnect();
  };
  spawn(session, token_, " desk-9 ", TransportPathKind::DirectP2p,
        {.heartbeat = 20ms, .now = clock.reader(2, end_session)});
  const auto events = events_of(4);
  ASSERT_EQ(events.size(), 4u);
  const std::pair<std::string, std::uint64_t> want[] = {{"start", 0}, {"heartbeat", 30}, {"heartbeat", 60}, {"end", 65}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].event, want[i].first);
    EXPECT_EQ(events[i].duration_secs, want[i].second);
    EXPECT_EQ(events[i].session_id, events[0].session_id);
  }
}

TEST_F(SessionTelemetryCloud, RelaysAndMissingCredentialsReportNothing) {
  const auto session = connect();
  ASSERT_TRUE(session);
  session->disconnect();
  struct Case {
    TransportPathKind kind;
    std::optional<std::string> token;
    bool with_cloud;
  };
  const Case cases[] = {
      {TransportPathKind::OfficialRelay, token_, true},
      {TransportPathKind::SelfHostedRelay, token_, true},
      {TransportPathKind::DirectP2p, " \t\n ", true},
      {TransportPathKind::DirectP2p, "", true},
      {TransportPathKind::DirectP2p, std::nullopt, true},
      {TransportPathKind::DirectP2p, token_, false},
  };
  for (const auto& c : cases) spawn(session, c.token, "not-reported", c.kind, {}, c.with_cloud);
  spawn(nullptr, token_, "not-reported");
  // A reported session behind them: once its end is in, the others had their chance.
  spawn(session, token_, "reported");
  const auto log = log_of(2);
  ASSERT_EQ(log.size(), 2u);
  for (const auto& e : log) EXPECT_EQ(read_event(e.body).target, "reported");
}

TEST_F(SessionTelemetryCloud, TwoSessionsHaveTheirOwnIds) {
  const auto first = connect();
  const auto second = connect();
  ASSERT_TRUE(first && second);
  spawn(first, token_);
  spawn(second, token_);
  (void)log_of(2);
  first->disconnect();
  second->disconnect();
  std::map<std::string, std::vector<std::string>> by_session;
  for (const auto& e : events_of(4)) by_session[e.session_id].push_back(e.event);
  ASSERT_EQ(by_session.size(), 2u);
  for (const auto& [sid, events] : by_session) {
    SCOPED_TRACE(sid);
    EXPECT_TRUE(is_p2p_session_id(sid));
    EXPECT_EQ(events, (std::vector<std::string>{"start", "end"}));
  }
}

}  // namespace session_telemetry_test
}  // namespace tavo::remote::cloud
