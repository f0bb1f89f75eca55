// The mesh agent against a scripted signalling server spoken with python3-websockets
// (signal_script_server.py): registration and heartbeats, what each message does, the
// broker commands, relay opens and punch-hole offers, and the server's hostile turns
// (broken framing, oversized frames, floods, silence, a connect that never answers).
#include "remote/cloud/agent_test_support.hpp"
#include "remote/cloud/mesh_agent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include "base/wake_queue.hpp"
#include "proto/cloud/signal_envelope.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/signal_brokers.hpp"
#include "remote/net_profile/profile_store.hpp"
#include "support/directive_signer.hpp"
#include "support/child_process.hpp"

namespace tavo::remote::cloud {
namespace {

using agent_test::eventually;
namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using PunchReply = OneShot<Result<std::vector<std::string>>>;
constexpr const char* kPython = "/usr/bin/python3";

/// The scripted server and its control line.
class ScriptServer {
 public:
  ScriptServer()
      : child_({kPython, test::source_dir() + "/tests/remote/cloud/signal_script_server.py"}) {
    const auto line = child_.read_line(20s);
    if (!line || std::sscanf(line->c_str(), "PORTS %hu %hu", &ws_port_, &ctl_port_) != 2) {
      throw std::runtime_error("signal script server did not start");
    }
    ctl_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), ctl_port_));
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(ws_port_); }
  std::uint16_t port() const { return ws_port_; }

  bj::object call(bj::object request) {
    ctl_ << bj::serialize(request) << "\n" << std::flush;
    std::string line;
    std::getline(ctl_, line);
    return bj::parse(line).as_object();
  }
  bool wait_conns(std::int64_t count, double timeout = 10) {
    return call({{"op", "wait_conns"}, {"count", count}, {"timeout", timeout}}).at("ok").as_bool();
  }
  bj::array wait_msgs(const std::string& type, std::int64_t count, std::int64_t conn = -1, double timeout = 10) {
    auto reply = call({{"op", "wait_msgs"}, {"conn", conn}, {"type", type}, {"count", count}, {"timeout", timeout}});
    EXPECT_TRUE(reply.at("ok").as_bool()) << type << " x" << count;
    return reply.at("msgs").as_array();
  }
  void send(const std::string& type, bj::object payload, std::int64_t conn = -1) {
    bj::object envelope{{"type", type}, {"payload", std::move(payload)}};
    EXPECT_TRUE(call({{"op", "send"}, {"conn", conn}, {"text", bj::serialize(envelope)}}).at("ok").as_bool());
  }
  /// A ping answered: the agent has read (and handled) everything sent before it.
  bool ping(std::int64_t conn = 0) {
    return call({{"op", "ping"}, {"conn", conn}, {"data", "p"}, {"timeout", 10}}).at("ok").as_bool();
  }
  bool wait_closed(std::int64_t conn, double timeout = 10) {
    return call({{"op", "wait_closed"}, {"conn", conn}, {"timeout", timeout}}).at("ok").as_bool();
  }
  /// Stops reading and writing on `conn`; the bytes it wrote after the upgrade answer.
  std::uint64_t silence(std::int64_t conn) {
    return call({{"op", "silence"}, {"conn", conn}}).at("sent").to_number<std::uint64_t>();
  }
  std::int64_t conns() { return call({{"op", "wait_conns"}, {"count", 0}, {"timeout", 0}}).at("count").as_int64(); }

 private:
  test::ChildProcess child_;
  std::uint16_t ws_port_ = 0;
  std::uint16_t ctl_port_ = 0;
  asio::ip::tcp::iostream ctl_;
};

/// A host whose relay legs are recorded and held open until released.
class RecordingHost final : public MeshHostHooks {
 public:
  std::vector<proto::records::RemoteTargetSummary> list_targets() override {
    std::lock_guard guard(lock);
    return targets;
  }
  bool requires_pin() override { return true; }
  asio::awaitable<void> serve_relay(std::string relay_url) override {
    {
      std::lock_guard guard(lock);
      urls.push_back(relay_url);
    }
    while (!released.load()) {
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  std::vector<std::string> served() {
    std::lock_guard guard(lock);
    return urls;
  }

  std::mutex lock;
  std::vector<proto::records::RemoteTargetSummary> targets;
  std::vector<std::string> urls;
  std::atomic<bool> released{false};
};

/// A clock the test moves by hand.
struct ManualClock {
  std::atomic<Clock::rep> ticks{Clock::now().time_since_epoch().count()};
  Clock::time_point now() const { return Clock::time_point(Clock::duration(ticks.load())); }
  void advance(Clock::duration d) { ticks.fetch_add(d.count()); }
};

/// TCP listeners that accept, count and either drop or hold what they accept.
class Listener {
 public:
  explicit Listener(bool hold) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), hold_(hold) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Listener() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_.load(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      ++accepted_;
      if (hold_) held_.push_back(std::move(s));
      accept();
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  bool hold_;
  std::vector<asio::ip::tcp::socket> held_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

proto::cloud::MeshDeviceRegistration registration(std::uint16_t trp_port = 0) {
  proto::cloud::MeshDeviceRegistration r;
  r.device_id = "dev-1";
  r.display_name = "Desk";
  r.os_platform = "linux";
  r.trp_port = trp_port;
  r.wan_addrs = {"198.51.100.9:7000"};
  return r;
}

class MeshAgentTest : public ::testing::Test {
 protected:
  MeshAgentOptions options() {
    MeshAgentOptions o;
    o.heartbeat_period = 100ms;
    o.retry_wait = 50ms;
    o.now = [c = clock_] { return c->now(); };
    o.resolve_base = [](std::string_view base) { return EffectiveCloudBase{std::string(base), {}}; };
    o.signal_sources = agent_test::fixed_signal_sources;
    return o;
  }

  CloudMeshHandle start(MeshAgentOptions o, std::uint16_t trp_port = 0, std::string base = {}) {
    auto handle = runtime_.within([&] {
      return spawn_cloud_mesh_agent(caches_, base.empty() ? server_.base_url() : base, "token-1",
                                    registration(trp_port), std::nullopt, host_, std::move(o));
    });
    handles_.push_back(handle);
    return handle;
  }

  void TearDown() override {
    host_->released = true;
    for (const auto& h : handles_) h.shutdown();
    for (const auto& h : handles_) EXPECT_TRUE(eventually([&] { return h.has_stopped(); }));
    runtime_.join();
  }

  agent_test::AgentRuntime runtime_;
  ScriptServer server_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  const std::shared_ptr<CloudCaches> caches_ = std::make_shared<CloudCaches>();
  std::vector<CloudMeshHandle> handles_;
};

TEST_F(MeshAgentTest, AnAgentGivenNoCachesNeverStarts) {
  auto agent = runtime_.within([&] {
    return spawn_cloud_mesh_agent(nullptr, server_.base_url(), "token-1", registration(0), std::nullopt, host_,
                                  options());
  });
  EXPECT_TRUE(agent.has_stopped());
  EXPECT_EQ(agent.last_error(), std::string(kNoCloudCaches));
  EXPECT_FALSE(agent.is_online());
}

TEST_F(MeshAgentTest, RegistersAndHeartbeatsCarryAddressesEveryThirdTime) {
  proto::records::RemoteTargetSummary target;
  target.id = "screen-0";
  host_->targets = {target};
  auto agent = start(options(), 7000);
  const auto registered = server_.wait_msgs("register_device", 1);
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].at("access_token"), "token-1");
  const auto& reg = registered[0].at("registration").as_object();
  EXPECT_EQ(reg.at("device_id"), "dev-1");
  EXPECT_EQ(reg.at("requires_pin"), true);  // refreshed from the host
  EXPECT_EQ(reg.at("targets").as_array().size(), 1u);
  EXPECT_EQ(reg.at("lan_addrs"), (bj::array{"10.0.0.7:7000"}));
  EXPECT_TRUE(eventually([&] { return agent.is_online(); }));

  const auto beats = server_.wait_msgs("heartbeat", 6);
  ASSERT_GE(beats.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const bool third = (i + 1) % 3 == 0;
    EXPECT_EQ(beats[i].at("device_id"), "dev-1");
    EXPECT_EQ(beats[i].at("targets").as_array().size(), 1u);
    EXPECT_EQ(beats[i].at("lan_addrs").as_array().empty(), !third) << i;
    EXPECT_EQ(beats[i].at("wan_addrs").as_array().empty(), !third) << i;
  }
  EXPECT_EQ(server_.conns(), 1);
}

TEST_F(MeshAgentTest, ADeviceThatDoesNotHostNeverSendsAddresses) {
  start(options(), 0);
  const auto registered = server_.wait_msgs("register_device", 1);
  EXPECT_EQ(registered[0].at("registration").at("wan_addrs"), (bj::array{"198.51.100.9:7000"}));  // as given
  for (const auto& beat : server_.wait_msgs("heartbeat", 4)) {
    EXPECT_TRUE(beat.at("lan_addrs").as_array().empty());
    EXPECT_TRUE(beat.at("wan_addrs").as_array().empty());
  }
}

TEST_F(MeshAgentTest, MessagesUpdateTheCells) {
  server_.call({{"op", "auto"},
                {"registered", bj::object{{"device_id", ""},
                                          {"policy", bj::object{{"max", 1}}},
                                          {"nodes", bj::array{}},
                                          {"display_name", "Ann"},
                                          {"avatar", ""}}}});
  auto agent = start(options());
  ASSERT_TRUE(eventually([&] { return agent.latest_profile().has_value(); }));
  EXPECT_EQ(std::get<0>(*agent.latest_profile()), "Ann");
  EXPECT_EQ(std::get<1>(*agent.latest_profile()), 1u);
  EXPECT_TRUE(eventually([&] {
    const auto policy = agent.current_policy();
    return policy && policy->text() == R"({"max":1})";
  }));

  server_.send("profile_updated", {{"display_name", ""}, {"avatar", ""}, {"updated_at_ms", 5}});
  ASSERT_TRUE(eventually([&] { return std::get<1>(*agent.latest_profile()) == 2; }));
  EXPECT_EQ(std::get<0>(*agent.latest_profile()), "");

  server_.send("policy_updated", {{"policy", bj::object{{"max", 2}}}});
  EXPECT_TRUE(eventually([&] {
    const auto policy = agent.current_policy();
    return policy && policy->text() == R"({"max":2})";
  }));

  // A snapshot keeps the entries it can read and leaves out the one it cannot.
  bj::object node{{"device_id", "dev-2"}, {"user_id", "user-1"}, {"display_name", "Other"},
                  {"os_platform", "linux"},   {"node_kind", "linux_desktop"}, {"online", true},
                  {"trp_port", 7000},         {"requires_pin", false},      {"last_seen_ms", 5}};
  server_.send("directory_snapshot", {{"nodes", bj::array{node, bj::object{{"device_id", 5}}}}});
  ASSERT_TRUE(eventually([&] { return agent.snapshot_nodes().size() == 1; }));
  EXPECT_EQ(agent.snapshot_nodes()[0].device_id, "dev-2");
}

TEST_F(MeshAgentTest, ErrorsAndSignOuts) {
  auto agent = start(options());
  server_.wait_msgs("register_device", 1);
  ASSERT_TRUE(eventually([&] { return agent.is_online(); }));

  server_.send("error", {{"code", "target_offline"}, {"message", "gone"}});
  server_.send("remote_account_sign_out", {{"target_device_id", "dev-9"}, {"reason", "x"}});
  server_.send("error", {{"code", "rate_limited"}, {"message", "slow down"}});
  ASSERT_TRUE(eventually([&] { return agent.last_error() == "rate_limited: slow down"; }));
  EXPECT_FALSE(agent.is_auth_expired());
  // The session goes on: the next acknowledgement brings it back online on the same socket.
  EXPECT_TRUE(eventually([&] { return agent.is_online(); }));
  EXPECT_EQ(server_.conns(), 1);

  server_.send("error", {{"code", "unauthorized"}, {"message", "token expired"}});
  EXPECT_TRUE(eventually([&] { return agent.has_stopped(); }));
  EXPECT_TRUE(agent.is_auth_expired());
  EXPECT_FALSE(agent.is_online());
  EXPECT_EQ(agent.last_error(), "unauthorized: token expired");
  EXPECT_TRUE(server_.wait_closed(0));
}

TEST_F(MeshAgentTest, ASignOutOfThisDeviceStopsTheAgent) {
  auto agent = start(options());
  server_.wait_msgs("register_device", 1);
  server_.send("remote_account_sign_out", {{"target_device_id", "dev-1"}, {"reason", "removed"}});
  EXPECT_TRUE(eventually([&] { return agent.has_stopped(); }));
  EXPECT_TRUE(agent.is_auth_expired());
  // Stopped is final (the agent's task has ended), so no session can follow the first.
  EXPECT_EQ(server_.conns(), 1);
}

TEST_F(MeshAgentTest, PingsAreAnsweredAndACloseBringsANewSession) {
  auto agent = start(options());
  server_.wait_msgs("register_device", 1);
  EXPECT_TRUE(server_.call({{"op", "ping"}, {"conn", 0}, {"data", "abc"}, {"timeout", 5}}).at("ok").as_bool());
  server_.call({{"op", "close"}, {"conn", 0}});
  ASSERT_TRUE(server_.wait_conns(2));
  server_.wait_msgs("register_device", 1, 1);
}

// Hostile turns of the server, each of which ends the session; the agent comes back.
TEST_F(MeshAgentTest, BrokenFramingAndOversizedFramesEndTheSession) {
  auto agent = start(options());
  server_.wait_msgs("register_device", 1);
  // Text that does not read as a message is dropped and the session goes on.
  EXPECT_TRUE(server_.call({{"op", "send"}, {"text", "{not json"}}).at("ok").as_bool());
  ASSERT_TRUE(server_.ping(0));  // read after the text, on the same session
  EXPECT_EQ(server_.conns(), 1);

  // A frame with the reserved bits set.
  server_.call({{"op", "raw"}, {"conn", 0}, {"hex", "f10161"}});
  ASSERT_TRUE(server_.wait_conns(2));
  server_.wait_msgs("register_device", 1, 1);

  // A frame over 4 MiB.
  const std::string big(4 * 1024 * 1024 + 1, 'x');
  server_.call({{"op", "send"}, {"conn", 1}, {"text", big}});
  ASSERT_TRUE(server_.wait_conns(3));
  EXPECT_TRUE(server_.wait_closed(1));
}

TEST_F(MeshAgentTest, ShutdownIsHonouredWhileDataFloods) {
  auto agent = start(options());
  server_.wait_msgs("register_device", 1);
  const auto before = agent.bytes_read();
  server_.call({{"op", "flood"}, {"conn", 0}, {"text", R"({"type":"heartbeat_ack","payload":{}})"}, {"count", 200000}});
  // The flood (over 8 MB) is being read when the shutdown comes.
  ASSERT_TRUE(eventually([&] { return agent.bytes_read() >= before + 64 * 1024; }));
  agent.shutdown();
  EXPECT_TRUE(eventually([&] { return agent.has_stopped(); }));
  EXPECT_FALSE(agent.is_online());
}

TEST_F(MeshAgentTest, ASessionSilentForMoreThanTheLimitEnds) {
  auto agent = start(options());
  server_.wait_msgs("register_device", 1);
  server_.wait_msgs("heartbeat", 1);
  const auto sent = server_.silence(0);
  // Whatever was in flight has been read: the last read is older than what follows.
  ASSERT_TRUE(eventually([&] { return agent.bytes_read() == sent; }));
  clock_->advance(65s);  // exactly the limit since the last read: still fresh
  // The second heartbeat from here ran its staleness test after the move and passed it.
  const auto beats = agent.heartbeats_sent();
  ASSERT_TRUE(eventually([&] { return agent.heartbeats_sent() >= beats + 2; }));
  EXPECT_EQ(server_.conns(), 1);  // a session after it would have been accepted before its heartbeats
  clock_->advance(1ns);
  ASSERT_TRUE(server_.wait_conns(2));
  EXPECT_TRUE(eventually([&] { return agent.is_online(); }));
}

TEST_F(MeshAgentTest, AReconnectRequestReconnectsAtOnce) {
  auto o = options();
  o.retry_wait = 30s;  // a wait between sessions would show
  auto agent = start(std::move(o));
  server_.wait_msgs("register_device", 1);
  agent.reconnect_now();
  agent.reconnect_now();
  ASSERT_TRUE(server_.wait_conns(2, 5));
  EXPECT_TRUE(server_.wait_closed(0));
  // A ping answered on the new session: a second reconnect would have ended it before it
  // read anything.
  EXPECT_TRUE(server_.ping(1));
  EXPECT_EQ(server_.conns(), 2);  // collapsed into one
}

TEST_F(MeshAgentTest, AttemptsRotateThroughTheFallbacksAndStartOverAfterASuccess) {
  Listener primary(false);
  Listener first(false);
  auto o = options();
  const std::string a = "http://127.0.0.1:" + std::to_string(primary.port());
  const std::string b = "http://127.0.0.1:" + std::to_string(first.port());
  const std::string live = server_.base_url();
  o.resolve_base = [a, b, live](std::string_view) { return EffectiveCloudBase{a, {b, a, live}}; };
  server_.call({{"op", "auto"}, {"registered", nullptr}});  // the failures stay visible
  auto agent = start(std::move(o), 0, a);
  ASSERT_TRUE(server_.wait_conns(1));
  EXPECT_EQ(primary.accepted(), 1);
  EXPECT_EQ(first.accepted(), 1);  // the repeated primary is not tried twice
  ASSERT_TRUE(agent.last_error().has_value());
  EXPECT_TRUE(agent.last_error()->starts_with("signal connect failed: ")) << *agent.last_error();

  server_.call({{"op", "close"}, {"conn", 0}});
  EXPECT_TRUE(eventually([&] { return primary.accepted() == 2; }));
  EXPECT_TRUE(server_.wait_conns(2));
}

TEST_F(MeshAgentTest, AConnectThatNeverAnswersIsBoundedAndShutdownEndsIt) {
  Listener silent(true);
  auto o = options();
  o.connect_limit = 300ms;
  auto agent = start(std::move(o), 0, "http://127.0.0.1:" + std::to_string(silent.port()));
  ASSERT_TRUE(eventually([&] { return agent.last_error().has_value(); }));
  EXPECT_NE(agent.last_error()->find("timed out"), std::string::npos) << *agent.last_error();

  Listener silent2(true);
  auto o2 = options();
  o2.connect_limit = 600s;
  auto waiting = start(std::move(o2), 0, "http://127.0.0.1:" + std::to_string(silent2.port()));
  ASSERT_TRUE(eventually([&] { return silent2.accepted() == 1; }));
  waiting.shutdown();
  EXPECT_TRUE(eventually([&] { return waiting.has_stopped(); }, 5s));
}

// A request that cuts a connect attempt short is answered at once, not after the wait
// between attempts.
TEST_F(MeshAgentTest, AReconnectRequestDuringAConnectTriesTheNextAddressAtOnce) {
  Listener silent(true);
  auto o = options();
  o.retry_wait = 600s;
  o.connect_limit = 600s;
  const std::string held = "http://127.0.0.1:" + std::to_string(silent.port());
  const std::string live = server_.base_url();
  o.resolve_base = [held, live](std::string_view) { return EffectiveCloudBase{held, {held, live}}; };
  auto agent = start(std::move(o), 0, held);
  ASSERT_TRUE(eventually([&] { return silent.accepted() == 1; }));
  agent.reconnect_now();
  EXPECT_TRUE(server_.wait_conns(1, 5));
  server_.wait_msgs("register_device", 1);
}

TEST_F(MeshAgentTest, PlainSignallingToAnyHostButLoopbackIsRefused) {
  auto agent = start(options(), 0, "http://192.0.2.1:9");
  ASSERT_TRUE(eventually([&] { return agent.last_error().has_value(); }));
  EXPECT_TRUE(agent.last_error()->starts_with("signal connect failed: CLOUD_URL_INSECURE")) << *agent.last_error();
}

TEST_F(MeshAgentTest, BrokerCommandsTravelOverTheLiveSession) {
  auto agent = start(options());
  server_.wait_msgs("register_device", 1);
  ASSERT_TRUE(
      eventually([&] { return caches_->signal_brokers.active(server_.base_url() + "//", "token-1").has_value(); }));
  EXPECT_FALSE(caches_->signal_brokers.active(server_.base_url(), "token-2"));

  auto broker = *caches_->signal_brokers.active(" " + server_.base_url() + "/ ", "token-1");
  auto [first_tx, first_rx] = PunchReply::make();
  auto [second_tx, second_rx] = PunchReply::make();
  ASSERT_TRUE(broker.send({SignalBrokerCmd::PunchHole{"dev-2", "s1", {"203.0.113.5:4000"}, std::move(first_tx)}}));
  ASSERT_TRUE(broker.send({SignalBrokerCmd::PunchHole{"dev-2", "s1", {"203.0.113.5:4001"}, std::move(second_tx)}}));
  const auto requests = server_.wait_msgs("punch_hole_request", 2);
  EXPECT_EQ(requests[0].at("target_device_id"), "dev-2");
  EXPECT_EQ(requests[1].at("controller_addrs"), (bj::array{"203.0.113.5:4001"}));
  server_.send("punch_hole_ready", {{"target_device_id", "dev-1"}, {"session_id", "s1"}, {"host_addrs", bj::array{"198.51.100.1:9"}}});
  Result<std::vector<std::string>> got;
  ASSERT_TRUE(eventually([&] { return second_rx.poll(got) == PunchReply::Poll::ready; }));
  EXPECT_EQ(got, (std::vector<std::string>{"198.51.100.1:9"}));
  EXPECT_EQ(first_rx.poll(got), PunchReply::Poll::closed);  // replaced, never answered

  auto [bridge_tx, bridge_rx] = OneShot<Result<void>>::make();
  ASSERT_TRUE(broker.send({SignalBrokerCmd::SelfHostedBridge{"dev-2", "s2", "wss://relay.example/v1/relay/r", "ht",
                                                             std::move(bridge_tx)}}));
  const auto bridges = server_.wait_msgs("ephemeral_self_hosted_bridge", 1);
  EXPECT_EQ(bridges[0].at("host_token"), "ht");
  Result<void> bridged = fail(std::string("unanswered"));
  ASSERT_TRUE(eventually([&] { return bridge_rx.poll(bridged) == OneShot<Result<void>>::Poll::ready; }));
  EXPECT_TRUE(bridged);

  // Once the session ends, the registry answers none until the next registration.
  agent.shutdown();
  ASSERT_TRUE(eventually([&] { return agent.has_stopped(); }));
  EXPECT_FALSE(caches_->signal_brokers.active(server_.base_url(), "token-1"));
}

TEST_F(MeshAgentTest, AFullCommandQueueAnswersSignalBusy) {
  // A queue nobody drains: what the agent's session would hold while it is busy.
  auto waker = Waker::create(asio::system_executor());
  auto queue = std::make_shared<SignalCommandQueue>(waker);
  SignalBrokerRegistry brokers;
  brokers.register_queue("https://busy.example", "t", queue);
  auto broker = *brokers.active("https://busy.example", "t");
  for (std::size_t i = 0; i < kSignalBrokerQueueCap; ++i) {
    ASSERT_TRUE(broker.send({SignalBrokerCmd::PunchHole{"d", std::to_string(i), {}, std::nullopt}}));
  }
  auto [tx, rx] = PunchReply::make();
  EXPECT_FALSE(broker.send({SignalBrokerCmd::PunchHole{"d", "x", {}, std::move(tx)}}));
  Result<std::vector<std::string>> got;
  ASSERT_EQ(rx.poll(got), PunchReply::Poll::ready);
  EXPECT_EQ(got.error(), "signal busy");
  queue->close();
  EXPECT_FALSE(brokers.active("https://busy.example", "t"));
}

TEST_F(MeshAgentTest, AVerifiedEndpointMigrationMovesTheAgentToTheNewCloud) {
  const test::DirectiveSigner root;
  const test::DirectiveSigner stranger;
  auto& store = net_profile::active_net_profile_store();
  store.set_authority_pubkey_hex(root.public_key_hex());
  ScriptServer moved_to;
  auto o = options();
  o.retry_wait = 30s;  // a wait between sessions would show
  // The base URL in force, as the profile store gives it after a verified directive.
  o.resolve_base = [](std::string_view configured) {
    const auto preferred = net_profile::active_network_profile().preferred_cloud_base_url;
    return EffectiveCloudBase{preferred.value_or(std::string(configured)), {}};
  };
  auto agent = start(std::move(o));
  server_.wait_msgs("register_device", 1);
  const auto migrated = [](const proto::cloud::SignedCloudEndpointDirective& d) {
    return *proto::cloud::SignalEnvelope::serialize({proto::cloud::sig::CloudEndpointMigrated{d}});
  };
  const auto now = static_cast<std::uint64_t>(now_epoch_ms());
  // Signed by another key: nothing changes. Naming the cloud in use (a trailing "/"): no move.
  server_.call({{"op", "send"}, {"text", migrated(stranger.sign(moved_to.base_url(), {}, now - 1000, now + 60'000))}});
  server_.call({{"op", "send"}, {"text", migrated(root.sign(server_.base_url() + "//", {}, now - 1000, now + 60'000))}});
  ASSERT_TRUE(server_.ping(0));  // both read, and the session goes on
  EXPECT_EQ(server_.conns(), 1);

  server_.call({{"op", "send"}, {"text", migrated(root.sign(moved_to.base_url(), {}, now - 500, now + 60'000))}});
  ASSERT_TRUE(moved_to.wait_conns(1, 10));
  moved_to.wait_msgs("register_device", 1);
  EXPECT_TRUE(server_.wait_closed(0));
  EXPECT_EQ(server_.conns(), 1);
  store.set_authority_pubkey_hex("");
}

bj::object relay_open(const std::string& url, const std::string& token, bool self_hosted = false,
                      const std::string& session = "rs-1") {
  return {{"session_id", session},         {"host_device_id", "dev-1"}, {"relay_ws_url", url},
          {"host_token", token},           {"policy", bj::object{}},    {"is_self_hosted", self_hosted}};
}

TEST_F(MeshAgentTest, RelayOpensAreCheckedLimitedAndServed) {
  auto agent = start(options());
  server_.wait_msgs("register_device", 1);
  // The cloud's own host: admitted without a certificate.
  const std::string own = "ws://127.0.0.1:" + std::to_string(server_.port()) + "/v1/relay/r1";
  server_.send("relay_open", relay_open(own, std::string(1025, 'k')));  // token too long
  server_.send("relay_open", relay_open(own, "   "));                   // blank token
  server_.send("relay_open", relay_open("ws://127.0.0.1:1/v1/relay/r1", "t"));  // not the cloud, no certificate
  server_.send("relay_open", relay_open(own, "t", true));                // self-hosted: not in this device's list
  server_.send("relay_open", relay_open(own + "?lane=1", " to ken "));
  server_.send("relay_open", relay_open(own, std::string(1024, 'k')));
  ASSERT_TRUE(eventually([&] { return host_->served().size() == 2; }));
  const auto served = host_->served();
  EXPECT_EQ(served[0], own + "?lane=1&role=host&token=to%20ken");
  EXPECT_EQ(served[1], own + "?role=host&token=" + std::string(1024, 'k'));

  // Six admitted within the window (two above, four here); the rest are dropped until the
  // oldest is older than the window.
  for (int i = 0; i < 6; ++i) server_.send("relay_open", relay_open(own, "t" + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return host_->served().size() == 6; }));
  ASSERT_TRUE(server_.ping());  // every open before it taken up or dropped
  EXPECT_EQ(agent.relay_opens_taken(), 6u);
  clock_->advance(10s + 1ms);
  // The window is empty again; six legs still hold their permits, so two more are served
  // and the third has no permit.
  server_.send("relay_open", relay_open(own, "u1"));
  server_.send("relay_open", relay_open(own, "u2"));
  server_.send("relay_open", relay_open(own, "u3"));
  ASSERT_TRUE(eventually([&] { return host_->served().size() == 8; }));
  ASSERT_TRUE(server_.ping());
  EXPECT_EQ(agent.relay_opens_taken(), 8u);
  EXPECT_EQ(host_->served().size(), 8u);
}

TEST_F(MeshAgentTest, PunchOffersAreLimitedAndAnsweredByAHost) {
  auto agent = start(options(), 7000);
  server_.wait_msgs("register_device", 1);
  for (int i = 0; i < 5; ++i) {
    server_.send("punch_hole_offer", {{"session_id", "p" + std::to_string(i)},
                                      {"controller_device_id", "dev-2"},
                                      {"peer_addrs", bj::array{"udp://203.0.113.5:4000"}}});
  }
  const auto answers = server_.wait_msgs("punch_hole_ready", 4);
  EXPECT_EQ(answers[0].at("target_device_id"), "dev-2");
  EXPECT_EQ(answers[3].at("session_id"), "p3");
  ASSERT_TRUE(server_.ping());  // the fifth offer was handled (refused) before the window moves on
  clock_->advance(10s + 1ms);
  server_.send("punch_hole_offer", {{"session_id", "p9"}, {"controller_device_id", "dev-2"}, {"peer_addrs", bj::array{}}});
  // Offers are answered one after another in the order they came, so the answer to p9 comes
  // after any answer to p4: the fifth answer being p9's shows the fifth offer was refused.
  const auto all = server_.wait_msgs("punch_hole_ready", 5);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[4].at("session_id"), "p9");
}

TEST_F(MeshAgentTest, ADeviceThatDoesNotHostNeverAnswersAnOffer) {
  auto agent = start(options(), 0);
  server_.wait_msgs("register_device", 1);
  server_.send("punch_hole_offer", {{"session_id", "p"}, {"controller_device_id", "dev-2"}, {"peer_addrs", bj::array{}}});
  ASSERT_TRUE(server_.ping());  // the offer was handled: an answer would have been written before the pong
  // A request written after that reaches the server after any answer.
  ASSERT_TRUE(eventually([&] { return caches_->signal_brokers.active(server_.base_url(), "token-1").has_value(); }));
  ASSERT_TRUE(caches_->signal_brokers.active(server_.base_url(), "token-1")
                  ->send({SignalBrokerCmd::PunchHole{"dev-2", "s1", {}, std::nullopt}}));
  server_.wait_msgs("punch_hole_request", 1);
  for (const auto& m : server_.call({{"op", "msgs"}, {"conn", 0}}).at("msgs").as_array()) {
    EXPECT_NE(m.at("type").as_string(), "punch_hole_ready");
  }
}

}  // namespace
}  // namespace tavo::remote::cloud
