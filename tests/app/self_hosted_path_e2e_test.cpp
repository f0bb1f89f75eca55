// The self-hosted relay road with real peers: the test relay in its self-hosted mode, our
// controller, and our host program. With a cloud session the cloud bridges the host to a
// fresh session on the relay (through the controller's mesh agent, or on a signalling
// connection of the controller's own when no agent answers); without one both meet in the
// host's room, where a host of another id is refused. The relay's pinned key is asked for
// over verified TLS only; nginx may terminate TLS in front of the relay; the command
// `reconnect_host_via_relay` moves a session into the room.
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include <boost/json/parse.hpp>

#include "app/commands/async_body.hpp"
#include "app/commands/body_registry.hpp"
#include "app/commands/command_test_support.hpp"
#include "app/connect/connect.hpp"
#include "app/connect/room_connect.hpp"
#include "app/relay_road_fixture.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/waker.hpp"
#include "proto/cloud/relay_substream.hpp"
#include "proto/url/percent.hpp"
#include "remote/client/connect.hpp"
#include "remote/cloud/nginx_peer.hpp"
#include "remote/cloud/relay_path.hpp"
#include "remote/cloud/self_hosted_path.hpp"
#include "remote/cloud/self_hosted_registry.hpp"
#include "remote/cloud/signal_brokers.hpp"
#include "support/peer_program.hpp"

namespace tavo::test {
namespace {

using remote::client::TrpRemoteClient;

constexpr const char* kRelayKey = "own-relay-key-7c1f";
constexpr const char* kNodeKey = "5f0e7a9c2b4d6e8f0a1b3c5d7e9f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b";
constexpr const char* kImpostorDevice = "dev-impostor";

TestRelayOptions self_hosted_relay_options() {
  TestRelayOptions o;
  o.ca = relay_open_ca();
  o.self_hosted_key = kRelayKey;
  o.node_pubkey_hex = kNodeKey;
  return o;
}

std::size_t messages_containing(const SignalRecord& record, std::string_view text) {
  std::size_t n = 0;
  for (const auto& m : record.messages) n += m.find(text) != std::string::npos ? 1 : 0;
  return n;
}

class SelfHostedPathEndToEnd : public RelayRoadFixture {
 protected:
  void SetUp() override {
    RelayRoadFixture::SetUp();
    // The relay is one the host device saved: it admits a relay open to it only then.
    ASSERT_TRUE(rc::save_self_hosted_relays(host_caches_->self_hosted_authorities, dir_.path() / "registry", {node()}));
  }

  void TearDown() override {
    for (auto& h : impostors_) h->stop_lan_listener();
    RelayRoadFixture::TearDown();
    impostor_runtime_.join();
  }

  pc::SelfHostedRelayNode node(std::optional<std::string> pin = std::string(kNodeKey)) const {
    return pc::SelfHostedRelayNode{"sh-0123456789abcdef0123456789abcdef", "own relay", sh_relay_.base_url() + "/",
                                   std::string(kRelayKey), std::move(pin)};
  }

  rc::RelayPathInputs inputs(bool cloud_session) {
    rc::RelayPathInputs in;
    in.controller = controller_;
    in.caches = controller_caches_;
    in.security_pin = std::string(kHostPin);
    in.controller_device_id = kControllerDevice;
    in.controller_device_name = "Relay Controller";
    in.controller_os = "linux";
    in.target_device_id = kHostDevice;
    if (cloud_session) {
      auto cloud = rc::CloudClient::create(&controller_caches_->http_clients, cloud_.base_url());
      EXPECT_TRUE(cloud) << cloud.error();
      if (cloud) in.cloud_client = *cloud;
      in.access_token = controller_token_;
    }
    in.self_hosted_relay = node();
    in.timings.first_event = 10s;
    return in;
  }

  /// `host` waits in the room of `room` on the relay, as a host waits for a controller.
  void host_waits_in_room(const std::shared_ptr<app::LocalAgentHostBackend>& host, rc::agent_test::AgentRuntime& rt,
                          const std::string& room) {
    const std::string url = rc::self_hosted_relay_url(sh_relay_.base_url(), room) +
                            "?role=host&token=" + proto::url::percent_encode(kRelayKey);
    rt.within([&] {
      Runtime::current()->spawn([](std::shared_ptr<app::LocalAgentHostBackend> h, std::string u) -> asio::awaitable<void> {
        (void)co_await h->serve_relay_leg(std::move(u));
      }(host, url));
    });
    ASSERT_TRUE(sh_relay_.wait_for([&](const RelayRecord& r) { return host_joins(r, room) > 0; }, 20s));
  }

  std::shared_ptr<app::LocalAgentHostBackend> start_impostor() {
    auto host = make_pin_host(kImpostorDevice, "Impostor", "impostor");
    impostor_runtime_.within([&] { EXPECT_NE(host->start_lan_listener(0, "127.0.0.1"), 0); });
    impostors_.push_back(host);
    return host;
  }

  /// Reaches the host through the relay path and checks the session works.
  void expect_reaches_host(rc::RelayPathInputs in) {
    auto won = on_controller(rc::connect_via_relay_paths_probe(std::move(in)));
    ASSERT_TRUE(won) << won.error();
    EXPECT_EQ(won->kind, pc::TransportPathKind::SelfHostedRelay);
    EXPECT_EQ(won->stage.host_id(), kHostDevice);
    auto finished = on_controller(remote::client::TrpProbeStage::finish(won->stage.take()));
    ASSERT_TRUE(finished) << finished.error();
    session_ = *finished;
    EXPECT_TRUE(session_->via_relay());
    const proto::messages::TrpRpcRequest list = proto::messages::req::ListTargets{};
    auto targets = on_controller(session_->call_rpc(list, 10));
    EXPECT_TRUE(targets) << targets.error();
  }

  TestRelay sh_relay_{self_hosted_relay_options()};
  rc::agent_test::AgentRuntime impostor_runtime_;
  std::vector<std::shared_ptr<app::LocalAgentHostBackend>> impostors_;
};

TEST_F(SelfHostedPathEndToEnd, BridgedThroughTheControllersOwnSignallingWhenNoAgentAnswers) {
  ASSERT_TRUE(host_online()) << agent_->last_error().value_or("");
  // First no agent at all, then one whose queue nobody takes from: both fall through to a
  // signalling connection of the path's own.
  struct Case {
    const char* name;
    bool silent_agent;
  };
  for (const Case c : {Case{"no agent", false}, Case{"silent agent", true}}) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<rc::SignalCommandQueue> queue;
    if (c.silent_agent) {
      queue = std::make_shared<rc::SignalCommandQueue>(Waker::create(controller_rt_->executor()));
      controller_caches_->signal_brokers.register_queue(cloud_.base_url(), controller_token_, queue);
    }
    const auto before = messages_containing(cloud_.signal_record(kControllerDevice), "authenticate_session");
    expect_reaches_host(inputs(true));
    session_->disconnect();
    const auto record = cloud_.signal_record(kControllerDevice);
    EXPECT_EQ(messages_containing(record, "authenticate_session"), before + 1);
    ASSERT_GE(messages_containing(record, "ephemeral_self_hosted_bridge"), 1u);
    // The host's token the cloud passes on is the relay's access key.
    EXPECT_NE(record.messages.back().find(kRelayKey), std::string::npos);
    if (queue) queue->close();
  }
  // Each bridge met in a fresh session of its own, never in a room.
  const auto rec = sh_relay_.record();
  std::set<std::string> sids;
  for (const auto& j : rec.joins) {
    EXPECT_EQ(j.status, 101u) << j.sid << " " << j.reason;
    // The session's lanes join as sub-streams of it.
    const std::string base(pc::split_relay_substream_sid(j.sid).base);
    EXPECT_EQ(base.size(), 36u) << j.sid;
    sids.insert(base);
  }
  EXPECT_EQ(sids.size(), 2u);
  // Two connects within a minute: the relay's key was asked for once.
  EXPECT_EQ(rec.whoami.size(), 1u);
}

TEST_F(SelfHostedPathEndToEnd, BridgedThroughTheControllersMeshAgent) {
  ASSERT_TRUE(host_online()) << agent_->last_error().value_or("");
  app::MeshDeviceRegistration r;
  r.device_id = kControllerDevice;
  r.display_name = "Relay Controller";
  r.os_platform = "linux";
  rc::agent_test::AgentRuntime controller_agent_rt;
  auto controller_agent = controller_agent_rt.within([&] {
    return app::spawn_cloud_mesh_agent(controller_caches_, cloud_.base_url(), controller_token_, std::move(r), nullptr);
  });
  ASSERT_TRUE(eventually(
      [&] { return controller_caches_->signal_brokers.active(cloud_.base_url(), controller_token_).has_value(); }, 20s));
  expect_reaches_host(inputs(true));
  const auto record = cloud_.signal_record(kControllerDevice);
  EXPECT_EQ(messages_containing(record, "ephemeral_self_hosted_bridge"), 1u);
  EXPECT_EQ(messages_containing(record, "authenticate_session"), 0u);  // the agent's own connection carried it
  controller_agent->shutdown();
  EXPECT_TRUE(eventually([&] { return !cloud_.signal_connected(kControllerDevice); }));
  controller_agent_rt.join();
}

TEST_F(SelfHostedPathEndToEnd, WithoutACloudSessionTheHostIsMetInItsRoomAndAnImpostorThereIsClosed) {
  const std::string room = pc::derive_peer_code(kHostDevice);
  host_waits_in_room(host_, host_runtime_, room);
  expect_reaches_host(inputs(false));
  EXPECT_TRUE(sh_relay_.record().session(room)->paired);
  session_->disconnect();
  session_.reset();

  // Another device waits in that room: the path expects the named device, and a room
  // connect that knows only the room checks the stated id's peer code.
  host_waits_in_room(start_impostor(), impostor_runtime_, room);
  auto refused = on_controller(rc::connect_via_relay_paths_probe(inputs(false)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("HOST_IDENTITY_MISMATCH: ")) << refused.error();
  EXPECT_EQ(refused.error().find(kRelayKey), std::string::npos);

  host_waits_in_room(impostors_.back(), impostor_runtime_, room);
  remote::client::ConnectRequest request;
  request.controller = controller_;
  request.client_name = "Relay Controller";
  request.client_platform = "linux";
  request.secret.emplace(kHostPin);
  request.timings.first_event = 10s;
  auto by_room = on_controller(rc::connect_self_hosted_room(std::move(request), sh_relay_.base_url(),
                                                            pc::format_peer_code(room), std::string(kRelayKey)));
  ASSERT_FALSE(by_room);
  EXPECT_TRUE(by_room.error().starts_with("HOST_IDENTITY_MISMATCH: ")) << by_room.error();
  EXPECT_NE(by_room.error().find(kImpostorDevice), std::string::npos) << by_room.error();
  // The impostor's leg is closed with the controller's.
  EXPECT_TRUE(sh_relay_.wait_for(
      [&](const RelayRecord& r) {
        const auto* s = r.session(room);
        return s != nullptr && s->ended;
      },
      20s));
}

TEST_F(SelfHostedPathEndToEnd, NginxTerminatingWssInFrontOfTheRelay) {
  TAVO_REQUIRE_PROGRAM(program, "nginx");
  TempDir nginx_dir("tavo-sh-nginx");  // nginx runs as nobody: a folder of its own
  remote::cloud::nginx_peer::Nginx nginx(program, nginx_dir.path(), *relay_open_ca(), sh_relay_.port(),
                                         sh_relay_.ca_pem(), true);
  ASSERT_TRUE(nginx.ready()) << nginx.error_log();
  const std::string front = "wss://127.0.0.1:" + nginx.base_url().substr(std::string("https://127.0.0.1:").size());
  const std::string room = pc::derive_peer_code(kHostDevice);
  host_waits_in_room(host_, host_runtime_, room);
  auto in = inputs(false);
  in.self_hosted_relay->ws_url = front;
  ASSERT_TRUE(rc::save_self_hosted_relays(host_caches_->self_hosted_authorities, dir_.path() / "registry",
                                          {*in.self_hosted_relay}));
  expect_reaches_host(std::move(in));
  // The key check went through nginx with the key in its header.
  const auto rec = sh_relay_.record();
  ASSERT_EQ(rec.whoami.size(), 1u);
  EXPECT_EQ(rec.whoami[0].status, 200u);
}

TEST_F(SelfHostedPathEndToEnd, ReconnectHostViaRelayMovesTheSessionIntoTheHostsRoom) {
  auto state = isolated_state(dir_.path() / "phone");
  auto handles = std::make_shared<app::commands::CommandHandles>();
  handles->set_state(state);
  const app::commands::CommandDispatcher dispatcher(handles, app::commands::built_sync_bodies(),
                                                    app::commands::built_async_bodies());
  const auto call = [&](std::string_view payload) {
    return answer_text(run_async_command(dispatcher, "reconnect_host_via_relay", payload, controller_rt_->executor()));
  };
  // No private cloud: the refusal, and nothing dials.
  EXPECT_EQ(call(R"({"hostId":"dev-relay-host","securityPin":"246810"})"),
            "ERR " + std::string(app::connect::kRelayMoveRefused));
  EXPECT_TRUE(sh_relay_.record().joins.empty());

  // A direct session to the host; then a private cloud and a bookmark holding the PIN.
  remote::client::ConnectRequest direct;
  direct.controller = controller_;
  direct.address = "127.0.0.1:" + std::to_string(host_->trp_port());
  direct.client_name = "Phone";
  direct.client_platform = "ios";
  direct.secret.emplace(kHostPin);
  direct.expected_host_id = kHostDevice;
  auto old_session = on_controller(TrpRemoteClient::connect_with_account(std::move(direct)));
  ASSERT_TRUE(old_session) << old_session.error();
  const std::shared_ptr<TrpRemoteClient> old = *old_session;
  ASSERT_FALSE(old->via_relay());
  app::connect::register_client(*state, old);
  EXPECT_EQ(call(R"({"hostId":"dev-relay-host","securityPin":"246810"})"),
            "ERR " + std::string(app::connect::kDirectRelayMoveRefused));
  {
    state->account.set_standby(app::StandbySelfHostedConfig{sh_relay_.base_url(), "777777777", kRelayKey});
  }
  {
    auto list = state->bookmarks.list();
    list.push_back(remote::vault::SavedHostBookmark{kHostDevice, "Relay Host", "relay", kHostPin, std::nullopt});
    state->bookmarks.hold(std::move(list));
  }
  const std::string room = pc::derive_peer_code(kHostDevice);
  host_waits_in_room(host_, host_runtime_, room);
  // A blank PIN: the bookmark's is sent.
  const std::string moved = call(R"({"hostId":"dev-relay-host","securityPin":"  "})");
  ASSERT_FALSE(moved.starts_with("ERR")) << moved;
  const auto view = boost::json::parse(moved).as_object();
  EXPECT_EQ(view.at("host_id").as_string(), kHostDevice);
  EXPECT_EQ(view.at("transport_kind").as_string(), "self_hosted_relay");
  EXPECT_TRUE(view.at("connected").as_bool());
  {
    const auto now = state->clients->find(kHostDevice);
    ASSERT_TRUE(now);
    EXPECT_NE(now, old);
    EXPECT_TRUE(now->via_relay());
  }
  EXPECT_TRUE(eventually([&] { return !old->is_connected(); }, 20s));
  // Every join went to the host's peer-code room, never to the configured room id.
  for (const auto& j : sh_relay_.record().joins) EXPECT_EQ(pc::split_relay_substream_sid(j.sid).base, room);

  for (const auto& client : state->clients->take_all()) client->disconnect();
  state->agent_host->stop_lan_listener();
}

// ---- the key check, against the relay alone -------------------------------------------

class SelfHostedKeyCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    put_file(dir_.path() / "ca.pem", relay_open_ca()->root_pem());
    auto trust = rc::cloud_trust_settings();
    trust.extra_ca_file = (dir_.path() / "ca.pem").string();
    rc::set_cloud_trust_settings(std::move(trust));
    auto http = rc::make_fresh_direct_http_client();
    ASSERT_TRUE(http) << http.error();
    http_ = *http;
    auto rt = Runtime::create(1, "key-check");
    ASSERT_TRUE(rt) << rt.error();
    rt_ = std::move(*rt);
  }

  Result<void> check(const pc::SelfHostedRelayNode& relay, std::chrono::steady_clock::time_point now) {
    auto done = asio::co_spawn(rt_->executor(), rc::verify_self_hosted_pubkey_if_pinned(checks_, *http_, relay, now),
                               asio::use_future);
    if (done.wait_for(60s) != std::future_status::ready) return fail(std::string("step did not finish"));
    return done.get();
  }

  static pc::SelfHostedRelayNode relay_node(const TestRelay& relay, std::string pin, std::string key = kRelayKey) {
    return pc::SelfHostedRelayNode{"sh-1", "r", relay.base_url() + "/", std::move(key), std::move(pin)};
  }

  TempDir dir_{"tavo-self-hosted-key"};
  rc::HttpClientHandle http_;
  rc::SelfHostedKeyChecks checks_;
  std::unique_ptr<Runtime> rt_;
};

TEST(SelfHostedPathUrls, BasesAndRelayUrlsOfTheRelayAddress) {
  struct Case {
    std::string ws_url, http_base, relay_url;
  };
  const std::vector<Case> cases = {
      {"wss://relay.example.net:8443/", "https://relay.example.net:8443", "wss://relay.example.net:8443/v1/relay/r1"},
      {" wss://relay.example.net// ", "https://relay.example.net", "wss://relay.example.net/v1/relay/r1"},
      {"ws://127.0.0.1:9000", "http://127.0.0.1:9000", "ws://127.0.0.1:9000/v1/relay/r1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rc::self_hosted_http_base(c.ws_url), c.http_base) << c.ws_url;
    EXPECT_EQ(rc::self_hosted_relay_url(c.ws_url, "r1"), c.relay_url) << c.ws_url;
  }
  EXPECT_EQ(rc::self_hosted_controller_url("wss://r/v1/relay/123456789", "a b&c=d"),
            "wss://r/v1/relay/123456789?role=controller&token=a%20b%26c%3Dd");
  // Error texts keep the relay's address but neither form of the key.
  const std::string join = rc::self_hosted_controller_url("wss://r:1/v1/relay/123456789", "own+key/1");
  EXPECT_EQ(rc::redact_self_hosted("dial " + join + " failed; key own+key/1 refused", "wss://r:1/", "own+key/1"),
            "dial wss://r:1/v1/relay/123456789?role=***&token=*** failed; key *** refused");
}

TEST_F(SelfHostedKeyCheck, TheRelaysAnswerAgainstThePinnedKey) {
  std::string upper(kNodeKey);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::optional<std::string> whoami_body;  // none: the relay's own answer
    std::string pin;
    std::string want;  // "" for a pass
  };
  const std::vector<Case> cases = {
      {"upper-case pin", std::nullopt, "  " + upper + " ", ""},
      {"server_pubkey_hex only", std::string(R"({"server_pubkey_hex":")") + kNodeKey + "\"}", kNodeKey, ""},
      {"node key first", std::string(R"({"node_pubkey_hex":"AA","server_pubkey_hex":")") + kNodeKey + "\"}", kNodeKey,
       "self-hosted relay public key mismatch (expected " + std::string(kNodeKey) + ", got aa)"},
      {"neither", std::string(R"({"pubkey":")") + kNodeKey + "\"}", kNodeKey,
       "self-hosted relay public key mismatch (expected " + std::string(kNodeKey) + ", got )"},
      {"other key", std::nullopt, std::string(64, 'e'),
       "self-hosted relay public key mismatch (expected " + std::string(64, 'e') + ", got " + kNodeKey + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = self_hosted_relay_options();
    options.whoami_body = c.whoami_body;
    TestRelay relay(options);
    const auto got = check(relay_node(relay, c.pin), std::chrono::steady_clock::now());
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want);
    }
    ASSERT_EQ(relay.record().whoami.size(), 1u);
    EXPECT_EQ(relay.record().whoami[0].status, 200u);  // the key went in its header
  }
}

TEST_F(SelfHostedKeyCheck, ASuccessIsTrustedForAMinuteAndAShortKeyFailsBeforeAnyRequest) {
  TestRelay relay(self_hosted_relay_options());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(check(relay_node(relay, kNodeKey), t0));
  ASSERT_TRUE(check(relay_node(relay, kNodeKey), t0 + 59s));
  EXPECT_EQ(relay.record().whoami.size(), 1u);
  ASSERT_TRUE(check(relay_node(relay, kNodeKey), t0 + 61s));  // asked again, and the time renewed
  ASSERT_TRUE(check(relay_node(relay, kNodeKey), t0 + 100s));
  EXPECT_EQ(relay.record().whoami.size(), 2u);
  // Another pinned key of the same relay is not the cached one.
  EXPECT_FALSE(check(relay_node(relay, std::string(64, 'e')), t0 + 100s));
  EXPECT_EQ(relay.record().whoami.size(), 3u);

  const auto short_key = check(relay_node(relay, kNodeKey, "1234567"), t0 + 100s);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error(), pc::validate_self_hosted_access_key(std::string_view("1234567")).error());
  EXPECT_EQ(relay.record().whoami.size(), 3u);
  // A refused key (401) is a failure, not a pass.
  const auto wrong = check(relay_node(relay, kNodeKey, "not-the-relay-key"), t0 + 200s);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("self-hosted relay pubkey check failed: ")) << wrong.error();
  EXPECT_EQ(wrong.error().find("not-the-relay-key"), std::string::npos);
}

TEST_F(SelfHostedKeyCheck, ARelayWhoseCertificateDoesNotVerifyIsRefused) {
  // A relay signed by an unknown CA, and one whose certificate names other hosts than the
  // one dialled: the key check and the join both fail on TLS, whatever the relay states.
  TestRelayOptions unknown_ca = self_hosted_relay_options();
  unknown_ca.ca = nullptr;
  TestRelayOptions wrong_name = self_hosted_relay_options();
  wrong_name.dns_names = {"relay.other.example"};
  struct Case {
    const char* name;
    TestRelayOptions options;
    std::string host;
  };
  for (const auto& c : {Case{"unknown CA", unknown_ca, "127.0.0.1"}, Case{"wrong name", wrong_name, "localhost"}}) {
    SCOPED_TRACE(c.name);
    TestRelay relay(c.options);
    auto n = relay_node(relay, kNodeKey);
    n.ws_url = "wss://" + c.host + ":" + std::to_string(relay.port());
    const auto got = check(n, std::chrono::steady_clock::now());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("self-hosted relay pubkey check failed: ")) << got.error();
    EXPECT_TRUE(relay.record().whoami.empty());

    rc::RelayPathInputs in;
    in.controller = std::make_shared<remote::client::ControllerContext>();  // no host is reached
    in.caches = std::make_shared<rc::CloudCaches>();
    in.controller_device_id = kControllerDevice;
    in.target_device_id = kHostDevice;
    n.server_pubkey_hex.reset();
    in.self_hosted_relay = n;
    in.timings.first_event = 5s;
    auto done = asio::co_spawn(rt_->executor(), rc::connect_via_relay_paths_probe(std::move(in)), asio::use_future);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    const auto joined = done.get();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().find(kRelayKey), std::string::npos) << joined.error();
    EXPECT_TRUE(relay.record().joins.empty()) << joined.error();
  }
}

TEST_F(SelfHostedKeyCheck, APlainRelayOffThisDeviceIsRefusedBeforeAnyUse) {
  rc::RelayPathInputs in;
  in.controller = std::make_shared<remote::client::ControllerContext>();  // no host is reached
  in.caches = std::make_shared<rc::CloudCaches>();
  in.controller_device_id = kControllerDevice;
  in.target_device_id = kHostDevice;
  in.self_hosted_relay = pc::SelfHostedRelayNode{"sh-2", "lan", "ws://192.168.1.20:8080", std::string(kRelayKey),
                                                 std::string(kNodeKey)};
  auto done = asio::co_spawn(rt_->executor(), rc::connect_via_relay_paths_probe(std::move(in)), asio::use_future);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(done.get().error(), rc::kSelfHostedTlsRequired);
}

}  // namespace
}  // namespace tavo::test
