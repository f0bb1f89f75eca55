// Thumbnails and system telemetry against real sessions with our local host: what the
// host read, and its answers as the page gets them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "proto/messages/text_form.hpp"
#include "recording_host_fixture.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::app::commands {
namespace {

namespace pm = proto::messages;

constexpr std::string_view kPrefix = "data:image/png;base64,";

std::string telemetry_args(std::string_view more) { return R"({"hostId":"host-under-test",)" + std::string(more) + "}"; }

pm::TrpRpcMessage thumbnail(std::string png_base64) {
  pm::evt::ThumbnailFrame t;
  t.target_id = "primary";
  t.width = 2;
  t.height = 1;
  t.png_base64 = std::move(png_base64);
  return t;
}

class TelemetryTest : public test::RecordingHostFixture {};

TEST_F(TelemetryTest, ThumbnailOfOurHostsLatestPictureIsAPngDataUrl) {
  connect_host();
  const std::uint32_t w = 16, h = 8;
  auto pixels = std::make_shared<const std::vector<std::uint8_t>>(w * h * 4, 0x7f);
  state().agent_host->media().push_frame_rgba(w, h, 0, std::move(pixels));
  const auto answer = boost::json::parse(call("capture_target_thumbnail", telemetry_args(R"("targetId":"primary")")));
  ASSERT_TRUE(answer.is_string()) << answer;
  const std::string_view url = answer.as_string();
  ASSERT_TRUE(url.starts_with(kPrefix)) << url;
  const auto png = remote::ws::base64_decode(url.substr(kPrefix.size()));
  ASSERT_TRUE(png && png->size() > 8);
  EXPECT_EQ(std::string(png->begin(), png->begin() + 8), "\x89PNG\r\n\x1a\n");
}

TEST_F(TelemetryTest, ThumbnailRequestsCarryTheWidthLimitAndNoCropOrMcpMark) {
  connect_host();
  host_->answer("capture_thumbnail", thumbnail("iVBORw0KGgo="));
  EXPECT_EQ(call("capture_target_thumbnail", telemetry_args(R"("targetId":"primary")")), R"("data:image/png;base64,iVBORw0KGgo=")");
  EXPECT_EQ(call("capture_target_thumbnail", telemetry_args(R"("targetId":"primary","maxWidth":0)")),
            R"("data:image/png;base64,iVBORw0KGgo=")");
  EXPECT_EQ(call("capture_target_thumbnail", telemetry_args(R"("targetId":"primary","maxWidth":null)")),
            R"("data:image/png;base64,iVBORw0KGgo=")");
  EXPECT_EQ(host_->params_of("capture_thumbnail"),
            (std::vector<std::string>{R"({"target_id":"primary","max_width":384,"mcp_origin":false})",
                                      R"({"target_id":"primary","max_width":0,"mcp_origin":false})",
                                      R"({"target_id":"primary","max_width":384,"mcp_origin":false})"}));
}

// The host's text is neither decoded nor checked: whatever it sent follows the prefix.
TEST_F(TelemetryTest, ThumbnailTextFollowsThePrefixCharacterForCharacter) {
  connect_host();
  for (std::string sent : {std::string(), std::string("not base64 at all?"), std::string("QUJD\nREVG")}) {
    SCOPED_TRACE(sent);
    host_->answer("capture_thumbnail", thumbnail(sent));
    const auto answer = boost::json::parse(call("capture_target_thumbnail", telemetry_args(R"("targetId":"primary")")));
    ASSERT_TRUE(answer.is_string()) << answer;
    EXPECT_EQ(answer.as_string(), std::string(kPrefix) + sent);
  }
}

TEST_F(TelemetryTest, TelemetryAnswersTheHostsRecordWithItsKeysInDeclaredOrder) {
  connect_host();
  const auto answer = boost::json::parse(call("get_remote_system_telemetry", telemetry_args(R"("targetId":"primary")")));
  ASSERT_TRUE(answer.is_object()) << answer;
  std::vector<std::string> keys;
  for (const auto& member : answer.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"os_name", "arch", "hostname", "uptime_secs", "cpu_cores", "cpu_usage_pct",
                                            "mem_total_bytes", "mem_used_bytes", "disk_total_bytes", "disk_free_bytes",
                                            "active_terminals", "screen_locked"}));
  EXPECT_EQ(host_->params_of("get_system_telemetry").back(), R"({"target_id":"primary"})");
}

TEST_F(TelemetryTest, UnexpectedRepliesNameTheirRequest) {
  connect_host();
  const pm::TrpRpcMessage ok = pm::evt::ActionOk{"capture_thumbnail", "odd"};
  host_->answer("capture_thumbnail", ok);
  host_->answer("get_system_telemetry", ok);
  EXPECT_EQ(call("capture_target_thumbnail", telemetry_args(R"("targetId":"primary")")),
            "ERR unexpected CaptureThumbnail reply: " + pm::event_text_form(ok));
  EXPECT_EQ(call("get_remote_system_telemetry", telemetry_args(R"("targetId":"primary")")),
            "ERR unexpected telemetry reply: " + pm::event_text_form(ok));
}

TEST_F(TelemetryTest, HostErrorsAndMissingSessionsReachThePageUnchanged) {
  connect_host();
  host_->answer("capture_thumbnail", pm::evt::Error{"thumbnail_unavailable", "没有画面 \"yet\""});
  EXPECT_EQ(call("capture_target_thumbnail", telemetry_args(R"("targetId":"primary")")),
            "ERR thumbnail_unavailable: 没有画面 \"yet\"");
  EXPECT_EQ(call("capture_target_thumbnail", R"({"hostId":"nobody","targetId":"primary"})"),
            "ERR host 'nobody' is not connected");
  EXPECT_EQ(call("get_remote_system_telemetry", R"({"hostId":"nobody","targetId":"primary"})"),
            "ERR host 'nobody' is not connected");
}

TEST_F(TelemetryTest, TelemetryWaitsTenSecondsForTheHost) {
  // The session's limit is the wait: a short one here, so that no test waits out 10 s.
  remote::client::ClientTimings timings;
  timings.system_telemetry = std::chrono::milliseconds(50);
  connect_host(timings);
  host_->stay_silent("get_system_telemetry");
  EXPECT_EQ(call("get_remote_system_telemetry", telemetry_args(R"("targetId":"primary")")), "ERR remote RPC timed out");
}

TEST_F(TelemetryTest, TheTelemetryWaitOfASessionIsTenSecondsUnlessChanged) {
  EXPECT_EQ(remote::client::ClientTimings{}.system_telemetry, std::chrono::seconds(10));
  EXPECT_EQ(connect_host()->timings().system_telemetry, std::chrono::seconds(10));
}

}  // namespace
}  // namespace tavo::app::commands
