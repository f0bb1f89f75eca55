// The target and stream commands against real sessions with the state's own local host on
// loopback, and through the web shell as the page invokes them.
#include "app/commands/streams.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/answers.hpp"
#include "app/commands/body_registry.hpp"
#include "app/commands/command_test_support.hpp"
#include "app/connect/host_sessions.hpp"
#include "app/commands/live_shell.hpp"
#include "app/connected_state_fixture.hpp"
#include "app/startup/recording_events.hpp"
#include "remote/client/port_forward.hpp"
#include "remote/client/stream_requests.hpp"

namespace tavo::app::commands::streams_test {
namespace {

using namespace std::chrono_literals;
using proto::records::VideoFrameCodec;
using remote::client::TrpRemoteClient;
namespace req = proto::messages::req;

using test::eventually;

// ---- The rules the bodies share -------------------------------------------------------

TEST(TargetActionRequest, MapsTheFiveActionsExactly) {
  using Request = proto::messages::TrpRpcRequest;
  struct Case {
    std::string_view action;
    std::optional<std::string_view> extra;
    Request want;
  };
  const Case kCases[] = {
      {"start", "ignored", req::StartTarget{"t1"}},
      {"stop", std::nullopt, req::StopTarget{"t1"}},
      {"clone", std::nullopt, req::CloneTarget{"t1", std::nullopt}},
      {"clone", "copy 2", req::CloneTarget{"t1", "copy 2"}},
      {"blackout_on", "ignored", req::SetBlackoutKeepAwake{"t1", true}},
      {"blackout_off", std::nullopt, req::SetBlackoutKeepAwake{"t1", false}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.action);
    const auto got = target_action_request("t1", c.action, c.extra);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
  for (std::string_view bad : {"Start", " start", "start ", "", "blackout", "restart"}) {
    EXPECT_EQ(target_action_request("t1", bad, std::nullopt).error(),
              "unsupported target action '" + std::string(bad) + "'");
  }
}

TEST(AcceptedStreamCodecs, HevcOverH264OverTheHostsChoice) {
  using enum VideoFrameCodec;
  const std::vector<VideoFrameCodec> hevc{HevcAnnexB, H264AnnexB, ZlibRgb565, ZlibRgba, RawRgba};
  const std::vector<VideoFrameCodec> h264{H264AnnexB, ZlibRgb565, ZlibRgba, RawRgba};
  EXPECT_EQ(accepted_stream_codecs(true, true), hevc);
  EXPECT_EQ(accepted_stream_codecs(false, true), hevc);
  EXPECT_EQ(accepted_stream_codecs(true, false), h264);
  EXPECT_TRUE(accepted_stream_codecs(false, false).empty());
}

// ---- The commands on live sessions ----------------------------------------------------

class StreamCommands : public test::ConnectedStateFixture {
 protected:
  void SetUp() override {
    ConnectedStateFixture::SetUp();
    handles_->set_state(state_);
    handles_->set_app(events_);
  }
  void TearDown() override {
    handles_->set_state(nullptr);
    ConnectedStateFixture::TearDown();
  }

  /// A live session with the local host, stored under `host_id`.
  std::shared_ptr<TrpRemoteClient> stored(const std::string& host_id) {
    auto client = connect();
    put_client(host_id, client);
    return client;
  }
  std::string call(std::string_view name, std::string_view payload, std::string window = "main") {
    return test::answer_text(test::run_async_command(*dispatcher_, name, payload, rt_->executor(), std::move(window)));
  }
  std::optional<std::string> window_stream(const std::string& label) { return state().window_streams.host_of(label); }
  void set_window_stream(const std::string& label, const std::string& host_id) {
    state().window_streams.record(label, host_id);
  }
  bool has_client(const std::string& host_id) {
    return state().clients->find(host_id) != nullptr;
  }
  std::string host_targets() { return boost::json::serialize(record_list_value(state().agent_host->list_targets())); }

  std::shared_ptr<test::RecordingEvents> events_ = std::make_shared<test::RecordingEvents>();
  std::shared_ptr<CommandHandles> handles_ = std::make_shared<CommandHandles>();
  std::shared_ptr<const CommandDispatcher> dispatcher_ =
      std::make_shared<const CommandDispatcher>(handles_, built_sync_bodies(), built_async_bodies());
};

TEST_F(StreamCommands, RefreshListsTheHostsTargetsAndNamesAMissingHost) {
  auto client = stored("h1");
  const std::string answer = call("refresh_host_targets", R"({"hostId":"h1"})");
  EXPECT_EQ(answer, host_targets());
  EXPECT_EQ(answer, boost::json::serialize(record_list_value(client->cached_targets())));

  EXPECT_EQ(call("refresh_host_targets", R"({"hostId":"nobody"})"), "ERR host 'nobody' is not connected");
  client->disconnect();
  EXPECT_EQ(call("refresh_host_targets", R"({"hostId":"h1"})"), "ERR host 'h1' disconnected");
  EXPECT_FALSE(has_client("h1"));
}

TEST_F(StreamCommands, ControlSendsTheActionThenAnswersTheRefreshedTargets) {
  stored("h1");
  const std::string targets = host_targets();
  EXPECT_EQ(call("control_remote_target", R"({"hostId":"h1","targetId":"primary","action":"blackout_on"})"), targets);
  EXPECT_TRUE(state().agent_host->blackout_enabled());
  EXPECT_EQ(call("control_remote_target", R"({"hostId":"h1","targetId":"primary","action":"blackout_off"})"), targets);
  EXPECT_FALSE(state().agent_host->blackout_enabled());
  EXPECT_EQ(call("control_remote_target", R"({"hostId":"h1","targetId":"primary","action":"start","extra":"x"})"),
            targets);
  EXPECT_EQ(call("control_remote_target", R"({"hostId":"h1","targetId":"primary","action":"stop"})"), targets);

  // The host's refusals come back as the host gave them.
  const std::string refused = call("control_remote_target", R"({"hostId":"h1","targetId":"other","action":"start"})");
  EXPECT_TRUE(refused.starts_with("ERR start_failed")) << refused;
  EXPECT_NE(refused.find("unknown agent target other"), std::string::npos) << refused;
  const std::string cloned = call("control_remote_target", R"({"hostId":"h1","targetId":"primary","action":"clone"})");
  EXPECT_TRUE(cloned.starts_with("ERR clone_failed")) << cloned;

  EXPECT_EQ(call("control_remote_target", R"({"hostId":"h1","targetId":"primary","action":"Start"})"),
            "ERR unsupported target action 'Start'");
  // The host is looked up before the action.
  EXPECT_EQ(call("control_remote_target", R"({"hostId":"h2","targetId":"primary","action":"Start"})"),
            "ERR host 'h2' is not connected");
}

TEST_F(StreamCommands, SubscribeRecordsTheWindowAndAsksWithTheChosenCodecs) {
  auto client = stored("h1");
  EXPECT_EQ(call("subscribe_remote_stream", R"({"hostId":"h1","targetId":"primary"})"), "null");
  EXPECT_EQ(window_stream("main"), "h1");
  EXPECT_TRUE(remote::client::is_stream_subscribed(*client));
  {
    std::lock_guard guard(client->stream_requests().mu);
    const auto& sub = client->stream_requests().subscription;
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->target_id, "primary");
    EXPECT_EQ(sub->fps, 90u);
    EXPECT_TRUE(sub->codecs.empty());
  }
  EXPECT_EQ(call("subscribe_remote_stream",
                 R"({"hostId":"h1","targetId":"primary","maxFps":30,"preferH264":true,"preferHevc":true})"),
            "null");
  {
    std::lock_guard guard(client->stream_requests().mu);
    const auto& sub = client->stream_requests().subscription;
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->fps, 30u);
    EXPECT_EQ(sub->codecs, accepted_stream_codecs(true, true));
  }

  set_window_stream("main", "before");
  EXPECT_EQ(call("subscribe_remote_stream", R"({"hostId":"h2","targetId":"primary"})"),
            "ERR host 'h2' is not connected");
  EXPECT_EQ(window_stream("main"), "before");
}

TEST_F(StreamCommands, UnsubscribeStopsTheStreamAndForgetsOnlyThatHostsWindow) {
  auto client = stored("h1");
  ASSERT_EQ(call("subscribe_remote_stream", R"({"hostId":"h1","targetId":"primary"})"), "null");
  EXPECT_EQ(call("unsubscribe_remote_stream", R"({"hostId":"h1"})"), "null");
  EXPECT_EQ(window_stream("main"), std::nullopt);
  EXPECT_FALSE(remote::client::is_stream_subscribed(*client));

  // A host that is gone: still null, and the window's record goes when it names that host.
  set_window_stream("main", "gone");
  EXPECT_EQ(call("unsubscribe_remote_stream", R"({"hostId":"gone"})"), "null");
  EXPECT_EQ(window_stream("main"), std::nullopt);
  set_window_stream("main", "h1");
  EXPECT_EQ(call("unsubscribe_remote_stream", R"({"hostId":"gone"})"), "null");
  EXPECT_EQ(window_stream("main"), "h1");
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(StreamCommands, TheCallingWindowIsTheOneRecorded) {
  stored("h1");
  set_window_stream("main", "h1");
  ASSERT_EQ(call("subscribe_remote_stream", R"({"hostId":"h1","targetId":"primary"})", "remote-standalone-h1"), "null");
  EXPECT_EQ(window_stream("remote-standalone-h1"), "h1");
  EXPECT_EQ(call("unsubscribe_remote_stream", R"({"hostId":"h1"})", "remote-standalone-h1"), "null");
  EXPECT_EQ(window_stream("remote-standalone-h1"), std::nullopt);
  EXPECT_EQ(window_stream("main"), "h1") << "another window's record stays";
}

TEST_F(StreamCommands, CloseWithoutAHostOrWithDisconnectOffChangesNothing) {
  auto client = stored("h1");
  set_window_stream("main", "h1");
  for (std::string_view payload : {R"({})", R"({"hostId":"  "})", R"({"disconnectHost":true})",
                                   R"({"hostId":"h1","disconnectHost":false})"}) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(call("close_current_remote_window", payload), "null");
    EXPECT_TRUE(has_client("h1"));
    EXPECT_EQ(window_stream("main"), "h1");
  }
  EXPECT_TRUE(client->is_connected());
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(StreamCommands, CloseDisconnectsTheHostAndAnnouncesIt) {
  auto client = stored("h1");
  auto other = stored("h2");
  set_window_stream("main", "h1");
  set_window_stream("remote-x", "h1");
  set_window_stream("remote-y", "h2");
  connect::record_silent_upgrade_failure(state().silent_upgrade_backoff, "h1");
  connect::record_silent_upgrade_failure(state().silent_upgrade_backoff, "h2");

  EXPECT_EQ(call("close_current_remote_window", R"({"hostId":"h1"})"), "null");
  EXPECT_FALSE(has_client("h1"));
  EXPECT_TRUE(eventually([&] { return !client->is_connected(); }));
  EXPECT_EQ(window_stream("main"), std::nullopt);
  EXPECT_EQ(window_stream("remote-x"), std::nullopt);
  EXPECT_EQ(window_stream("remote-y"), "h2");
  EXPECT_FALSE(state().silent_upgrade_backoff.get("h1").has_value());
  EXPECT_TRUE(state().silent_upgrade_backoff.get("h2").has_value());
  EXPECT_TRUE(other->is_connected());

  // A host that has no session any more is still announced.
  EXPECT_EQ(call("close_current_remote_window", R"({"hostId":"h1","disconnectHost":true})"), "null");
  using Event = test::RecordingEvents::Event;
  const std::string gone(connect::kManuallyDisconnectedEvent);
  EXPECT_EQ(events_->events(), (std::vector<Event>{{gone, R"({"host_id":"h1"})"}, {gone, R"({"host_id":"h1"})"}}));
}

TEST_F(StreamCommands, CloseKeepsASessionThatCarriesAPortForward) {
  auto client = stored("h1");
  ASSERT_EQ(call("subscribe_remote_stream", R"({"hostId":"h1","targetId":"primary"})"), "null");
  remote::client::LocalForwardRequest forward;
  forward.remote_host = "127.0.0.1";
  forward.remote_port = 5432;
  auto opened = on_runtime(remote::client::open_local_port_forward_with_origin(*client, forward));
  ASSERT_TRUE(opened) << opened.error();

  EXPECT_EQ(call("close_current_remote_window", R"({"hostId":"h1"})"), "null");
  EXPECT_TRUE(has_client("h1"));
  EXPECT_TRUE(client->is_connected());
  EXPECT_FALSE(remote::client::is_stream_subscribed(*client));
  EXPECT_EQ(window_stream("main"), std::nullopt);
  EXPECT_TRUE(events_->events().empty());
  remote::client::close_local_port_forward(*client, std::nullopt);
}

TEST_F(StreamCommands, EveryCommandThroughTheWebShell) {
  auto client = stored("h1");
  test::LiveShell shell(rt_->executor(), dispatcher_);
  const std::string targets = host_targets();
  const test::ShellStep kSteps[] = {
      {"refresh_host_targets", R"({"hostId":"h1"})", 200, targets},
      {"refresh_host_targets", R"({"hostId":7})", 400,
       "invalid args `hostId` for command `refresh_host_targets`: invalid type: integer `7`, expected a string"},
      {"control_remote_target", R"({"hostId":"h1","targetId":"primary","action":"stop"})", 200, targets},
      {"control_remote_target", R"({"hostId":"h1","targetId":"primary","action":"Start"})", 400,
       "unsupported target action 'Start'"},
      {"subscribe_remote_stream", R"({"hostId":"h1","targetId":"primary","maxFps":24})", 200, "null"},
      {"unsubscribe_remote_stream", R"({"hostId":"h1"})", 200, "null"},
      {"close_current_remote_window", R"({"hostId":"h1"})", 200, "null"},
      {"refresh_host_targets", R"({"hostId":"h1"})", 400, "host 'h1' is not connected"},
  };
  shell.expect_answers(kSteps);
  EXPECT_EQ(events_->events().size(), 1u);
}

}  // namespace
}  // namespace tavo::app::commands::streams_test
