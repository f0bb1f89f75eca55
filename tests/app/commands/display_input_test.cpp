// Stream quality, display modes, virtual displays, keys, cursor capture, releasing held
// input and the host's clipboard, against real sessions with our local host: what the
// host read, what it answered, and what the page gets back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/answers.hpp"
#include "proto/messages/text_form.hpp"
#include "recording_host_fixture.hpp"
#include "remote/client/stream_requests.hpp"
#include "remote/client/typed_requests.hpp"
#include "remote/frame_ws/input_send.hpp"

namespace tavo::app::commands {
namespace {

namespace pm = proto::messages;
namespace rec = proto::records;
using namespace std::chrono_literals;

std::string args(std::string_view more) { return R"({"hostId":"host-under-test",)" + std::string(more) + "}"; }

pm::TrpRpcMessage action_ok(std::string detail) { return pm::evt::ActionOk{"test", std::move(detail)}; }
pm::TrpRpcMessage host_error(std::string code, std::string message) {
  return pm::evt::Error{std::move(code), std::move(message)};
}

rec::RemoteTargetSummary target(std::string id, std::uint32_t w, std::uint32_t h) {
  rec::RemoteTargetSummary t;
  t.id = std::move(id);
  t.name = "Display " + t.id;
  t.status = "online";
  t.resolution = {w, h};
  t.refresh_rate = 60;
  return t;
}

std::string list_text(const std::vector<rec::RemoteTargetSummary>& targets) {
  return boost::json::serialize(record_list_value(targets));
}

using test::eventually;

class DisplayInputTest : public test::RecordingHostFixture {};

class DesktopDisplayInputTest : public test::RecordingHostFixture {
 protected:
  DesktopDisplayInputTest() : RecordingHostFixture("linux") {}
};

// ---- stream quality ----

TEST_F(DisplayInputTest, QualityWordsAndCapsReachTheHostAsTheirPresetAndClampedHeight) {
  connect_host();
  struct Case {
    std::string more;    // arguments after targetId
    std::string params;  // what the host read
  };
  const Case cases[] = {
      {R"("preset":"  P1080 ")", R"("preset":"balanced","max_fps":null,"max_height_px":1080,"bitrate_kbps":null)"},
      {R"("preset":"4k")", R"("preset":"auto","max_fps":null,"max_height_px":null,"bitrate_kbps":null)"},
      {R"("preset":"1080p")", R"("preset":"auto","max_fps":null,"max_height_px":null,"bitrate_kbps":null)"},
      {R"("preset":"")", R"("preset":"auto","max_fps":null,"max_height_px":null,"bitrate_kbps":null)"},
      {R"("preset":"ultra","maxHeightPx":5000)", R"("preset":"ultra","max_fps":null,"max_height_px":2160,"bitrate_kbps":null)"},
      {R"("preset":"ultra","maxHeightPx":500)", R"("preset":"ultra","max_fps":null,"max_height_px":720,"bitrate_kbps":null)"},
      {R"("preset":"ultra","maxHeightPx":0)", R"("preset":"ultra","max_fps":null,"max_height_px":null,"bitrate_kbps":null)"},
      {R"("preset":"smooth")", R"("preset":"smooth","max_fps":null,"max_height_px":720,"bitrate_kbps":null)"},
      {R"("preset":"low")", R"("preset":"smooth","max_fps":null,"max_height_px":720,"bitrate_kbps":null)"},
      {R"("preset":"Ultra_Low")", R"("preset":"smooth","max_fps":null,"max_height_px":720,"bitrate_kbps":null)"},
      {R"("preset":"p2k","maxHeightPx":900)", R"("preset":"ultra","max_fps":null,"max_height_px":900,"bitrate_kbps":null)"},
      {R"("preset":"p4k")", R"("preset":"ultra","max_fps":null,"max_height_px":2160,"bitrate_kbps":null)"},
      {R"("preset":"lossless")", R"("preset":"original","max_fps":null,"max_height_px":null,"bitrate_kbps":null)"},
      {R"("preset":"balanced","maxFps":0,"bitrateKbps":0)", R"("preset":"balanced","max_fps":null,"max_height_px":1080,"bitrate_kbps":0)"},
      {R"("preset":"auto","maxFps":48,"bitrateKbps":8000,"dynamicFps":false)",
       R"("preset":"auto","max_fps":48,"max_height_px":null,"bitrate_kbps":8000,"dynamic_fps":false)"},
      {R"("preset":"auto","dynamicFps":null)", R"("preset":"auto","max_fps":null,"max_height_px":null,"bitrate_kbps":null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.more);
    EXPECT_EQ(call("set_remote_stream_quality", args(R"("targetId":"primary",)" + c.more)), "null");
    const auto seen = host_->params_of("set_stream_quality");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), R"({"target_id":"primary",)" + c.params + "}");
  }
}

TEST_F(DisplayInputTest, HostWithoutOriginalGetsUltraOnceThenTheCommandSucceeds) {
  auto session = connect_host();
  host_->script("set_stream_quality", [](const pm::TrpRpcRequest& r) -> std::optional<test::RecordingHost::Outcome> {
    if (std::get<pm::req::SetStreamQuality>(r).preset != rec::StreamQualityPreset::Original) return std::nullopt;
    test::RecordingHost::Outcome o;
    o.replies.push_back(host_error("invalid_rpc", "unknown variant `original`"));
    return o;
  });
  EXPECT_EQ(call("set_remote_stream_quality", args(R"("targetId":"primary","preset":"native","maxFps":30)")), "null");
  EXPECT_EQ(host_->params_of("set_stream_quality"),
            (std::vector<std::string>{
                R"({"target_id":"primary","preset":"original","max_fps":30,"max_height_px":null,"bitrate_kbps":null})",
                R"({"target_id":"primary","preset":"ultra","max_fps":30,"max_height_px":2160,"bitrate_kbps":45000})"}));
  std::lock_guard guard(session->stream_requests().mu);
  ASSERT_TRUE(session->stream_requests().quality);
  EXPECT_EQ(session->stream_requests().quality->preset, rec::StreamQualityPreset::Ultra);
}

TEST_F(DisplayInputTest, TheSameRefusalOfAnotherPresetIsReturnedWithNoSecondRequest) {
  connect_host();
  host_->answer("set_stream_quality", host_error("invalid_rpc", "unknown variant `balanced`"));
  EXPECT_EQ(call("set_remote_stream_quality", args(R"("targetId":"primary","preset":"balanced")")),
            "ERR invalid_rpc: unknown variant `balanced`");
  EXPECT_EQ(host_->params_of("set_stream_quality").size(), 1u);
}

// ---- display modes and virtual displays ----

TEST_F(DisplayInputTest, DisplayModesAnswerTheHostsModesUnderTheTargetIdAsSent) {
  connect_host();
  // Our phone host offers its screen's one mode; an unknown target gets the default.
  EXPECT_EQ(call("list_remote_display_modes", args(R"("targetId":"elsewhere")")),
            R"({"target_id":"elsewhere","current":[1080,2400],"original":[1080,2400],)"
            R"("modes":[{"width":1080,"height":2400,"is_native":true}]})");
  EXPECT_EQ(host_->params_of("list_display_modes").back(), R"({"target_id":"elsewhere"})");

  host_->answer("list_display_modes",
                pm::evt::DisplayModes{"another-one", {1920, 1080}, {1920, 1080},
                                      {{1920, 1080, true}, {1280, 720, false}}});
  EXPECT_EQ(call("list_remote_display_modes", args(R"("targetId":"d1")")),
            R"({"target_id":"d1","current":[1920,1080],"original":[1920,1080],)"
            R"("modes":[{"width":1920,"height":1080,"is_native":true},{"width":1280,"height":720,"is_native":false}]})");
}

TEST_F(DisplayInputTest, ResolutionSizesGoAsGivenAndTheAnswerIsTheHostsDetail) {
  connect_host();
  // Our phone host cannot change its screen: its refusal reaches the page unchanged.
  const std::string refused = call("set_remote_display_resolution", args(R"("targetId":"primary","width":0,"height":7)"));
  EXPECT_TRUE(refused.starts_with("ERR ")) << refused;
  EXPECT_NE(refused.find("移动端被控设备不支持修改物理屏幕分辨率"), std::string::npos) << refused;
  EXPECT_EQ(host_->params_of("set_display_resolution").back(), R"({"target_id":"primary","width":0,"height":7})");

  host_->answer("set_display_resolution", action_ok("1280x720"));
  EXPECT_EQ(call("set_remote_display_resolution", args(R"("targetId":"primary","width":1280,"height":720)")),
            R"("1280x720")");
  host_->answer("set_display_resolution", action_ok(""));
  EXPECT_EQ(call("set_remote_display_resolution", args(R"("targetId":"primary","width":1280,"height":720)")), R"("")");
}

TEST_F(DisplayInputTest, VirtualDisplayDefaultsAndTheHostsNewTargetListBecomeTheSessionsCache) {
  auto session = connect_host();
  // Our phone host has no virtual displays: its refusal reaches the page unchanged.
  const std::string refused = call("create_remote_virtual_display", args(R"("width":1920,"height":1080)"));
  EXPECT_TRUE(refused.starts_with("ERR ")) << refused;
  EXPECT_NE(refused.find("VIRTUAL_DISPLAY_DESKTOP_ONLY: virtual extended displays require a desktop host"),
            std::string::npos)
      << refused;
  EXPECT_EQ(host_->params_of("create_virtual_display").back(),
            R"({"width":1920,"height":1080,"refresh_rate":60,"hi_dpi":false})");

  const std::vector<rec::RemoteTargetSummary> after{target("primary", 1080, 2400), target("virtual-7", 2560, 1440)};
  host_->answer("create_virtual_display", pm::evt::TargetsSnapshot{after});
  EXPECT_EQ(call("create_remote_virtual_display",
                 args(R"("width":2560,"height":1440,"refreshRate":0,"hiDpi":true,"name":"Side 副屏")")),
            list_text(after));
  EXPECT_EQ(host_->params_of("create_virtual_display").back(),
            R"({"width":2560,"height":1440,"refresh_rate":0,"hi_dpi":true,"name":"Side 副屏"})");
  EXPECT_EQ(list_text(session->cached_targets()), list_text(after));
}

TEST_F(DesktopDisplayInputTest, RemovingAVirtualDisplayAnswersAndCachesTheHostsTargetList) {
  auto session = connect_host();
  const std::vector<rec::RemoteTargetSummary> before{target("stale", 1, 1)};
  host_->answer("list_targets", pm::evt::TargetsSnapshot{before});
  ASSERT_TRUE(on_runtime(remote::client::refresh_targets(*session)));
  ASSERT_EQ(list_text(session->cached_targets()), list_text(before));

  const std::string answered = call("remove_remote_virtual_display", args(R"("targetId":"virtual-1")"));
  EXPECT_EQ(answered, list_text(state().agent_host->list_targets()));
  EXPECT_EQ(list_text(session->cached_targets()), answered);
  EXPECT_EQ(host_->params_of("remove_virtual_display").back(), R"({"target_id":"virtual-1"})");
}

// ---- keys, cursor capture, release ----

TEST_F(DesktopDisplayInputTest, KeyCombinationsGoUnparsedAndAnswerTheHostsDetail) {
  connect_host();
  EXPECT_EQ(call("send_remote_key_combo", args(R"("targetId":"primary","combo":"release_all_modifiers")")),
            R"("released all modifiers")");
  // Not refused here: the host reads the text and answers for it.
  const std::string empty = call("send_remote_key_combo", args(R"("targetId":"primary","combo":"")"));
  EXPECT_TRUE(empty.starts_with("ERR ")) << empty;
  EXPECT_NE(empty.find("INVALID_ARGUMENT: "), std::string::npos) << empty;
  EXPECT_EQ(host_->params_of("send_key_combo"),
            (std::vector<std::string>{R"({"target_id":"primary","combo":"release_all_modifiers","mcp_origin":false})",
                                      R"({"target_id":"primary","combo":"","mcp_origin":false})"}));
}

TEST_F(DisplayInputTest, CursorCaptureIsKeptInTheSessionAlsoWhenTheHostRefuses) {
  auto session = connect_host();
  EXPECT_EQ(call("set_remote_cursor_capture", args(R"("targetId":"primary","captureCursor":true)")), "null");
  host_->answer("set_cursor_capture", host_error("", "no cursor here"));
  EXPECT_EQ(call("set_remote_cursor_capture", args(R"("targetId":"second","captureCursor":false)")),
            "ERR no cursor here");
  EXPECT_EQ(host_->params_of("set_cursor_capture"),
            (std::vector<std::string>{R"({"target_id":"primary","capture_cursor":true})",
                                      R"({"target_id":"second","capture_cursor":false})"}));
  std::lock_guard guard(session->stream_requests().mu);
  EXPECT_EQ(session->stream_requests().cursor_capture, std::pair(std::string("second"), false));
}

TEST_F(DesktopDisplayInputTest, ReleasingModifiersLetsGoOfHeldKeysThenAsksTheHostToReleaseAll) {
  auto session = connect_host();
  auto& host = *state().agent_host;
  ASSERT_TRUE(remote::frame_ws::send_hid_key_with_locks(*session, session->held_inputs(), 0xE1, true, 0x02, 0));
  ASSERT_TRUE(eventually([&] { return !host.held_keys().empty(); }));

  EXPECT_EQ(call("release_remote_modifiers", args(R"("targetId":"primary")")), "null");
  EXPECT_FALSE(session->held_inputs().modifiers.load());
  EXPECT_TRUE(eventually([&] { return host.held_keys().empty(); }));
  EXPECT_EQ(host_->params_of("send_key_combo"),
            (std::vector<std::string>{R"({"target_id":"primary","combo":"release_all_modifiers","mcp_origin":false})"}));
}

TEST_F(DisplayInputTest, ReleasingModifiersResolvesNullWhateverTheHostAnswers) {
  connect_host();
  host_->answer("send_key_combo", host_error("key_combo_failed", "nothing to release"));
  EXPECT_EQ(call("release_remote_modifiers", args(R"("targetId":"primary")")), "null");
  host_->answer("send_key_combo", pm::evt::ClipboardData{"primary", "odd"});
  EXPECT_EQ(call("release_remote_modifiers", args(R"("targetId":"primary")")), "null");
  host_->stay_silent("send_key_combo");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("release_remote_modifiers", args(R"("targetId":"primary")")), "null");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);  // it waited for the host
  EXPECT_EQ(host_->params_of("send_key_combo").size(), 3u);
}

// ---- the host's clipboard ----

TEST_F(DisplayInputTest, AutoClipboardFlagOutlivesATimeOutAndIsRepeatedToAReplacingSession) {
  auto first = connect_host();
  host_->stay_silent("set_auto_clipboard");
  EXPECT_EQ(call("set_remote_auto_clipboard", args(R"("enabled":true)")), "ERR remote RPC timed out");
  EXPECT_EQ(host_->params_of("set_auto_clipboard"), (std::vector<std::string>{R"({"enabled":true})"}));
  {
    std::lock_guard guard(first->stream_requests().mu);
    EXPECT_TRUE(first->stream_requests().auto_clipboard);
  }
  host_->answer("set_auto_clipboard", action_ok("enabled"));
  auto second = connect();
  on_runtime(remote::client::clone_stream_state_from(*second, *first));
  EXPECT_EQ(host_->params_of("set_auto_clipboard").size(), 2u);
  EXPECT_EQ(host_->params_of("set_auto_clipboard").back(), R"({"enabled":true})");
}

TEST_F(DisplayInputTest, AutoClipboardSwitchedOffIsNotRepeatedToAReplacingSession) {
  auto first = connect_host();
  EXPECT_EQ(call("set_remote_auto_clipboard", args(R"("enabled":false)")), "null");
  EXPECT_EQ(host_->params_of("set_auto_clipboard"), (std::vector<std::string>{R"({"enabled":false})"}));
  auto second = connect();
  on_runtime(remote::client::clone_stream_state_from(*second, *first));
  EXPECT_EQ(host_->params_of("set_auto_clipboard").size(), 1u);
}

TEST_F(DisplayInputTest, ClipboardTextComesBackExactlyAsTheHostSentIt) {
  connect_host();
  const std::string text = "第一行\n第二行\r\n\t\"quoted\" é ✓";
  host_->answer("get_clipboard", pm::evt::ClipboardData{"someone-else", text});
  EXPECT_EQ(call("get_remote_clipboard", args(R"("targetId":"primary")")),
            boost::json::serialize(boost::json::value(boost::json::string(text))));
  EXPECT_EQ(host_->params_of("get_clipboard").back(), R"({"target_id":"primary","mcp_origin":false})");
}

TEST_F(DesktopDisplayInputTest, ClipboardWritesCarryTheTextAndAnEmptyClipboardReadsEmpty) {
  connect_host();
  EXPECT_EQ(call("set_remote_clipboard", args(R"("targetId":"primary","text":"line 1\nline 2")")), "null");
  EXPECT_EQ(host_->params_of("set_clipboard").back(), R"({"target_id":"primary","text":"line 1\nline 2","mcp_origin":false})");
  EXPECT_EQ(call("get_remote_clipboard", args(R"("targetId":"primary")")), R"("")");
}

// ---- failures common to the group ----

// Each command with the reply kind it does not take: the text names the request as the
// session's client does, then the reply's one-line form.
TEST_F(DisplayInputTest, AnyOtherReplyKindFailsWithTheCommandsUnexpectedReplyText) {
  connect_host();
  const pm::TrpRpcMessage not_ok = pm::evt::ClipboardData{"primary", "x"};
  const pm::TrpRpcMessage ok = action_ok("odd");
  struct Case {
    std::string command, more, method, prefix;
    const pm::TrpRpcMessage& reply;
  };
  const Case cases[] = {
      {"set_remote_stream_quality", R"("targetId":"primary","preset":"auto")", "set_stream_quality",
       "unexpected SetStreamQuality reply: ", not_ok},
      {"list_remote_display_modes", R"("targetId":"primary")", "list_display_modes",
       "unexpected display modes reply: ", ok},
      {"set_remote_display_resolution", R"("targetId":"primary","width":1,"height":2)", "set_display_resolution",
       "unexpected set display resolution reply: ", not_ok},
      {"create_remote_virtual_display", R"("width":1,"height":2)", "create_virtual_display",
       "unexpected create_virtual_display reply: ", ok},
      {"remove_remote_virtual_display", R"("targetId":"v")", "remove_virtual_display",
       "unexpected remove_virtual_display reply: ", ok},
      {"send_remote_key_combo", R"("targetId":"primary","combo":"a")", "send_key_combo",
       "unexpected SendKeyCombo reply: ", not_ok},
      {"set_remote_cursor_capture", R"("targetId":"primary","captureCursor":true)", "set_cursor_capture",
       "unexpected SetCursorCapture reply: ", not_ok},
      {"set_remote_auto_clipboard", R"("enabled":true)", "set_auto_clipboard", "unexpected SetAutoClipboard reply: ",
       not_ok},
      {"get_remote_clipboard", R"("targetId":"primary")", "get_clipboard", "unexpected GetClipboard reply: ", ok},
      {"set_remote_clipboard", R"("targetId":"primary","text":"t")", "set_clipboard", "unexpected SetClipboard reply: ",
       not_ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    host_->answer(c.method, c.reply);
    EXPECT_EQ(call(c.command, args(c.more)), "ERR " + c.prefix + pm::event_text_form(c.reply));
  }
}

TEST_F(DisplayInputTest, EveryCommandOnAHostWithNoSessionIsRefusedBeforeAnythingIsSent) {
  connect_host();
  const std::pair<std::string, std::string> calls[] = {
      {"set_remote_stream_quality", R"("targetId":"t","preset":"auto")"},
      {"list_remote_display_modes", R"("targetId":"t")"},
      {"set_remote_display_resolution", R"("targetId":"t","width":1,"height":1)"},
      {"create_remote_virtual_display", R"("width":1,"height":1)"},
      {"remove_remote_virtual_display", R"("targetId":"t")"},
      {"send_remote_key_combo", R"("targetId":"t","combo":"a")"},
      {"set_remote_cursor_capture", R"("targetId":"t","captureCursor":true)"},
      {"release_remote_modifiers", R"("targetId":"t")"},
      {"set_remote_auto_clipboard", R"("enabled":true)"},
      {"get_remote_clipboard", R"("targetId":"t")"},
      {"set_remote_clipboard", R"("targetId":"t","text":"x")"},
  };
  const std::size_t before = host_->requests_read();
  for (const auto& [command, more] : calls) {
    SCOPED_TRACE(command);
    EXPECT_EQ(call(command, R"({"hostId":"nobody",)" + more + "}"), "ERR host 'nobody' is not connected");
  }
  EXPECT_EQ(host_->requests_read(), before);
}

TEST_F(DisplayInputTest, SizesAreReadAsRequiredUnsignedThirtyTwoBitIntegers) {
  connect_host();
  EXPECT_EQ(call("set_remote_display_resolution", args(R"("targetId":"t","height":1)")),
            "ERR invalid args `width` for command `set_remote_display_resolution`: command "
            "set_remote_display_resolution missing required key width");
  EXPECT_EQ(call("create_remote_virtual_display", args(R"("width":1,"height":4294967296)")),
            "ERR invalid args `height` for command `create_remote_virtual_display`: invalid value: integer "
            "`4294967296`, expected u32");
}

}  // namespace
}  // namespace tavo::app::commands
