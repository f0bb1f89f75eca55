#include "proto/records/targets.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <cmath>
#include <limits>
#include <string>

#include "json/read_record.hpp"
#include "json/writer.hpp"
#include "proto/records/record_forms.hpp"

namespace tavo::proto::records {
namespace {

using records_test::text_of;
using records_test::sorted_of;

RemoteTargetSummary small_target() {
  RemoteTargetSummary t;
  t.id = "primary";
  t.name = "Desk";
  t.status = "online";
  t.resolution = {1920, 1080};
  t.refresh_rate = 60;
  t.capabilities = TargetCapabilities::for_harmonyos_mobile_assist(60);
  return t;
}

TEST(TargetSummaryWriter, OmissionsAndOrder) {
  auto t = small_target();
  std::string text = text_of(t);
  EXPECT_TRUE(text.starts_with(R"({"id":"primary","name":"Desk","status":"online",)"
                               R"("resolution":[1920,1080],"refresh_rate":60,"android_api":null,)"
                               R"("capabilities":{)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("android":null,"desktop":null}})")) << text;

  t.battery_percent = 0;
  t.android_api = 35;
  text = text_of(t);
  EXPECT_NE(text.find(R"("android_api":35,)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"(},"battery_percent":0})")) << text;
}

TEST(TerminalSummaryWriter, OptionalMembersKeepTheirPlaces) {
  RemoteTerminalSummary s{"term-0123456789ab", std::nullopt, "", "bash", "bash", "", 42,
                          80, 24, "idle_shell", std::nullopt, 0, false, 1700, 0};
  EXPECT_EQ(text_of(s),
            R"({"term_id":"term-0123456789ab","osc_title":"","shell":"bash","foreground_cmd":"bash",)"
            R"("cwd":"","pid":42,"cols":80,"rows":24,"state":"idle_shell","current_offset":0,)"
            R"("bell_pending":false,"created_at_ms":1700,"attached_viewers":0})");
  s.custom_title = "build";
  s.exit_code = -1;
  s.state = "exited";
  EXPECT_EQ(text_of(s),
            R"({"term_id":"term-0123456789ab","custom_title":"build","osc_title":"","shell":"bash",)"
            R"("foreground_cmd":"bash","cwd":"","pid":42,"cols":80,"rows":24,"state":"exited",)"
            R"("exit_code":-1,"current_offset":0,"bell_pending":false,"created_at_ms":1700,)"
            R"("attached_viewers":0})");
  s.exit_code = 0;
  EXPECT_NE(text_of(s).find(R"("exit_code":0,)"), std::string::npos);
}

// A figure that is not finite goes out as 0, which the telemetry reader takes; null
// would make it refuse the whole reply.
TEST(TelemetryWriter, NonFiniteCpuUsageIsWrittenAsZero) {
  RemoteSystemTelemetry t{"linux", "x86_64", "box", 5, 8, 12.5f, 1, 2, 3, 4, 1, false};
  EXPECT_EQ(text_of(t),
            R"({"os_name":"linux","arch":"x86_64","hostname":"box","uptime_secs":5,"cpu_cores":8,)"
            R"("cpu_usage_pct":12.5,"mem_total_bytes":1,"mem_used_bytes":2,"disk_total_bytes":3,)"
            R"("disk_free_bytes":4,"active_terminals":1,"screen_locked":false})");
  EXPECT_EQ(sorted_of(t).substr(0, 22), R"({"active_terminals":1,)");
  EXPECT_TRUE(sorted_of(t).ends_with(R"("uptime_secs":5})"));

  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    t.cpu_usage_pct = bad;
    const std::string text = text_of(t);
    EXPECT_NE(text.find(R"("cpu_usage_pct":0.0,)"), std::string::npos) << text;
    auto back = json::read_json<RemoteSystemTelemetry>(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->cpu_usage_pct, 0.0f);
    EXPECT_EQ(json::write_record(t).at("cpu_usage_pct"), boost::json::value(0.0));
  }
}

TEST(TerminalActivity, StateFromForegroundAndShell) {
  struct Case {
    bool exited;
    std::optional<std::string> probed;
    std::string_view shell;
    std::string_view state;
    std::string_view foreground;
  };
  const Case cases[] = {
      {true, "vim", "bash", "exited", "bash"},
      {false, std::nullopt, "bash", "idle_shell", "bash"},
      {false, std::nullopt, "", "idle_shell", ""},
      {false, "", "bash", "idle_shell", ""},
      {false, "-BASH ", "bash", "idle_shell", "-BASH "},
      {false, "/usr/bin/zsh", "zsh", "idle_shell", "/usr/bin/zsh"},
      {false, "C:\\Windows\\System32\\PowerShell.exe", "powershell", "idle_shell",
       "C:\\Windows\\System32\\PowerShell.exe"},
      {false, "cmd.exe", "cmd", "idle_shell", "cmd.exe"},
      {false, "vim", "bash", "running_task", "vim"},
      {false, "bashful", "bash", "running_task", "bashful"},
      {false, "/usr/bin/mybash", "bash", "running_task", "/usr/bin/mybash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probed.value_or("(none)"));
    const auto a = terminal_activity(c.exited, c.probed, c.shell);
    EXPECT_EQ(a.state, c.state);
    EXPECT_EQ(a.foreground_cmd, c.foreground);
  }
  EXPECT_EQ(attached_viewer_count(300), 255);
  EXPECT_EQ(attached_viewer_count(255), 255);
  EXPECT_EQ(attached_viewer_count(3), 3);
}

}  // namespace
}  // namespace tavo::proto::records
