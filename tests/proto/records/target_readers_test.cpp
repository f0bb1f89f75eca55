#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "proto/records/record_forms.hpp"
#include "proto/records/targets.hpp"

namespace tavo::proto::records {
namespace {

using records_test::expect_sources_agree;
using records_test::read_buffered;
using records_test::read_document;
using records_test::text_error;

constexpr std::string_view kCaps =
    R"({"node_kind":"linux_server","media":{"codecs":[],"supports_yuv444":false,)"
    R"("supports_audio_capture":false,"max_refresh_rate":0},"input":[0,false,false,false,false],)"
    R"("transfer":[false,true],"android":null,"desktop":null})";

std::string target(std::string_view extra = "") {
  return R"({"id":"primary","name":"Box","status":"online","resolution":[1920,1080],)"
         R"("refresh_rate":60,"capabilities":)" +
         std::string(kCaps) + std::string(extra) + "}";
}
std::string target_array(int elements) {
  const std::string all[] = {R"("primary")", R"("Box")", R"("online")", "[1920,1080]", "60", "null",
                             std::string(kCaps), "80"};
  std::string out = "[";
  for (int i = 0; i < elements; ++i) out += (i ? "," : "") + all[i];
  return out + "]";
}

TEST(TargetSummaryReader, PresenceResolutionAndForms) {
  struct Case {
    std::string input;
    std::string_view error;
  };
  const Case cases[] = {
      {target(), ""},
      {target(R"(,"battery_percent":null,"android_api":null)"), ""},
      {target(R"(,"battery_percent":200,"status":"paused-by-user")"), "duplicate field `status`"},
      {target(R"(,"battery_percent":256)"), "invalid value: integer `256`, expected u8"},
      {R"({"id":"p","name":"n","status":"s","resolution":{"w":1},"refresh_rate":1})",
       "invalid type: map, expected a tuple of size 2"},
      {R"({"resolution":[1]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"resolution":[]})", "invalid length 0, expected a tuple of size 2"},
      {R"({"resolution":[-1,2]})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"p","name":"n","status":"s","resolution":[1,2],"refresh_rate":1})",
       "missing field `capabilities`"},
      {target_array(8), ""},
      {target_array(7), ""},
      {target_array(6), "invalid length 6, expected struct RemoteTargetSummary with 8 elements"},
      {target_array(5), "invalid length 5, expected struct RemoteTargetSummary with 8 elements"},
      {"[]", "invalid length 0, expected struct RemoteTargetSummary with 8 elements"},
      {"null", "invalid type: null, expected struct RemoteTargetSummary"},
  };
  for (const auto& c : cases) {
    expect_sources_agree<RemoteTargetSummary>(c.input, c.error, c.error.find("duplicate") == std::string_view::npos);
  }
  const auto read = json::read_json<RemoteTargetSummary>(target(R"(,"battery_percent":200)"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->battery_percent, 200);
  EXPECT_EQ(read->resolution, (PixelSize{1920, 1080}));
  EXPECT_FALSE(read->android_api);
}

// Extra elements: the text names the place, a buffered value the count it read, a parsed
// document only that fewer were wanted.
TEST(TargetSummaryReader, SurplusElementsDifferBySource) {
  struct Case {
    std::string input;
    std::string_view text, buffered, document;
  };
  const Case cases[] = {
      {target_array(8).insert(target_array(8).size() - 1, ",1"), "trailing characters",
       "invalid length 9, expected 8 elements in sequence", "invalid length 9, expected fewer elements in array"},
      {R"({"resolution":[1,2,3]})", "trailing characters", "invalid length 3, expected 2 elements in sequence",
       "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text_error<RemoteTargetSummary>(c.input), c.text);
    EXPECT_EQ(read_buffered<RemoteTargetSummary>(c.input).error(), c.buffered);
    EXPECT_EQ(read_document<RemoteTargetSummary>(c.input).error(), c.document);
  }
  EXPECT_EQ(text_error<RemoteTargetSummary>(target_array(8).insert(target_array(8).size() - 1, ",")),
            "trailing comma");
}

// The map form in declared order, in any other order, and the array form give one record.
TEST(TargetSummaryReader, MapShuffledAndArrayFormsAgree) {
  RemoteTargetSummary t;
  t.id = "display-0";
  t.name = "Desk · Display 1";
  t.status = "online";
  t.resolution = {2560, 1440};
  t.refresh_rate = 144;
  t.android_api = 35;
  t.battery_percent = 0;
  t.capabilities = TargetCapabilities::for_desktop_host(RemoteNodeKind::WindowsDesktop, 2, 144);

  const boost::json::object object = json::write_record(t);
  std::vector<std::pair<std::string, std::string>> members;
  for (const auto& m : object) members.emplace_back(m.key(), boost::json::serialize(m.value()));
  std::mt19937 rng(11);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(members.begin(), members.end(), rng);
    std::string text = "{";
    for (const auto& [k, v] : members) text += (text.size() > 1 ? "," : "") + ("\"" + k + "\":") + v;
    text += "}";
    expect_sources_agree<RemoteTargetSummary>(text, "");
    EXPECT_EQ(json::read_json<RemoteTargetSummary>(text), t);
  }
  std::string array = "[";
  json::for_each_field<RemoteTargetSummary>([&](const auto& field) {
    if (array.size() > 1) array += ",";
    array += boost::json::serialize(json::write_value(t.*(field.member)));
  });
  array += "]";
  expect_sources_agree<RemoteTargetSummary>(array, "");
  EXPECT_EQ(json::read_json<RemoteTargetSummary>(array), t);
  std::string compact;
  json::write_record_text(compact, t);
  EXPECT_EQ(json::read_json<RemoteTargetSummary>(compact), t);
  EXPECT_EQ(json::read_json_value<RemoteTargetSummary>(object), t);
}

TEST(TerminalSummaryReader, DefaultsPositionsAndRanges) {
  constexpr std::string_view kRequired =
      R"("term_id":"t","shell":"bash","pid":1,"cols":80,"rows":24,"state":"idle_shell",)"
      R"("current_offset":0,"created_at_ms":5)";
  auto summary = [&](std::string_view extra) { return "{" + std::string(kRequired) + std::string(extra) + "}"; };
  struct Case {
    std::string input;
    std::string_view error;
  };
  const Case cases[] = {
      {summary(""), ""},
      {summary(R"(,"custom_title":null,"exit_code":null)"), ""},
      {summary(R"(,"exit_code":-1)"), ""},
      {summary(R"(,"exit_code":2147483648)"), "invalid value: integer `2147483648`, expected i32"},
      {R"({"cols":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"term_id":"t","shell":"bash"})", "missing field `pid`"},
      {R"(["t"])", "invalid length 3, expected struct RemoteTerminalSummary with 15 elements"},
      {R"(["t",null,"","bash","","",1,80,24,"exited",0,9,true,5])", ""},
      {R"(["t",null,"","bash","","",1,80,24,"exited"])",
       "invalid length 11, expected struct RemoteTerminalSummary with 15 elements"},
  };
  for (const auto& c : cases) expect_sources_agree<RemoteTerminalSummary>(c.input, c.error);
  const auto s = json::read_json<RemoteTerminalSummary>(summary(""));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (RemoteTerminalSummary{"t", std::nullopt, "", "bash", "", "", 1, 80, 24, "idle_shell",
                                       std::nullopt, 0, false, 5, 0}));
}

TEST(TelemetryAndDisplayReaders, Edges) {
  constexpr std::string_view kTelemetry =
      R"("os_name":"linux","arch":"x86_64","hostname":"h","uptime_secs":1,"cpu_cores":2,)"
      R"("mem_total_bytes":3,"mem_used_bytes":4,"disk_total_bytes":5,"disk_free_bytes":6,"active_terminals":0)";
  auto telemetry = [&](std::string_view cpu) { return "{" + std::string(kTelemetry) + std::string(cpu) + "}"; };
  expect_sources_agree<RemoteSystemTelemetry>(telemetry(R"(,"cpu_usage_pct":50)"), "");
  expect_sources_agree<RemoteSystemTelemetry>(telemetry(""), "missing field `cpu_usage_pct`");
  expect_sources_agree<RemoteSystemTelemetry>(telemetry(R"(,"cpu_usage_pct":null)"),
                                              "invalid type: null, expected f32");
  expect_sources_agree<RemoteSystemTelemetry>(R"(["l","a","h",1,2,0.5,3,4,5,6,0])", "");
  expect_sources_agree<RemoteSystemTelemetry>(
      R"(["l","a","h",1,2,0.5,3,4,5,6])", "invalid length 10, expected struct RemoteSystemTelemetry with 12 elements");
  const auto t = json::read_json<RemoteSystemTelemetry>(telemetry(R"(,"cpu_usage_pct":1e300)"));
  ASSERT_TRUE(t);  // beyond the float range: infinite, sign kept
  EXPECT_TRUE(std::isinf(t->cpu_usage_pct) && t->cpu_usage_pct > 0);
  EXPECT_EQ(json::read_json<RemoteSystemTelemetry>(telemetry(R"(,"cpu_usage_pct":50)"))->cpu_usage_pct, 50.0f);

  expect_sources_agree<DisplayResolutionOption>(R"({"width":1,"height":2})", "");
  expect_sources_agree<DisplayResolutionOption>(R"([1,2])", "");
  expect_sources_agree<DisplayResolutionOption>(
      R"([1])", "invalid length 1, expected struct DisplayResolutionOption with 3 elements");
}

TEST(CropRectReader, AllFourRequiredAndArrayOfExactlyFour) {
  struct Case {
    std::string_view input;
    std::string_view error;
  };
  constexpr Case cases[] = {
      {R"({"x":0,"y":0,"width":0,"height":0})", ""},
      {R"({"height":4,"width":3,"y":2,"x":1})", ""},
      {R"([1,2,3,4])", ""},
      {R"({"x":1,"y":2})", "missing field `width`"},
      {R"({"x":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"x":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"([1,2,3])", "invalid length 3, expected struct CropRect with 4 elements"},
      {R"("1,2,3,4")", "invalid type: string \"1,2,3,4\", expected struct CropRect"},
  };
  for (const auto& c : cases) expect_sources_agree<CropRect>(c.input, c.error);
  EXPECT_EQ(json::read_json<CropRect>(R"({"height":4,"width":3,"y":2,"x":1})"), (CropRect{1, 2, 3, 4}));
  EXPECT_EQ(text_error<CropRect>("[1,2,3,4,5]"), "trailing characters");
  EXPECT_EQ(read_buffered<CropRect>("[1,2,3,4,5]").error(), "invalid length 5, expected 4 elements in sequence");
  EXPECT_EQ(read_document<CropRect>("[1,2,3,4,5]").error(), "invalid length 5, expected fewer elements in array");
}

}  // namespace
}  // namespace tavo::proto::records
