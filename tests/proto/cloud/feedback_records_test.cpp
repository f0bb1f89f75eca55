#include "proto/cloud/feedback_records.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>

#include "proto/cloud/cloud_cases.hpp"
#include "proto/cloud/read_cloud.hpp"

namespace tavo::proto::cloud {
namespace {

Result<CloudFeedbackSubmitRequest> from_page(std::string_view text) {
  return read_cloud_value<CloudFeedbackSubmitRequest>(boost::json::parse(text));
}

TEST(FeedbackSubmit, PageValueWithOnlyRequiredKeysGoesToTheCloudWithDefaults) {
  auto r = from_page(R"({"product":"tavo-remote","description":"it broke"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(write_cloud_json(*r),
            R"({"product":"tavo-remote","category":"","title":"","description":"it broke","screenshots":[],"consented_fields":[]})");
  CloudFeedbackSubmitRequest full = *r;
  full.app_version = "0.1.8";
  full.system_info = FeedbackSystemDiagnostics{};
  full.contact_email = "a@b.c";
  full.screenshots.push_back({"s.png", "image/png", "AAAA"});
  full.diagnostic_log = "log";
  full.consented_fields = {"diagnostic_log"};
  const std::string written = write_cloud_json(full);
  EXPECT_EQ(written,
            R"({"product":"tavo-remote","category":"","title":"","description":"it broke","app_version":"0.1.8","system_info":{"os_platform":"","os_version":"","cpu_arch":""},"contact_email":"a@b.c","screenshots":[{"file_name":"s.png","content_type":"image/png","data_base64":"AAAA"}],"diagnostic_log":"log","consented_fields":["diagnostic_log"]})");
  EXPECT_EQ(from_page(written).value(), full);
}

TEST(FeedbackSubmit, PageValueErrorsCarryNoPosition) {
  const cases::Case rows[] = {
      {R"({"description":"d"})", "missing field `product`"},
      {R"({})", "missing field `product`"},
      {R"({"product":"p"})", "missing field `description`"},
      {R"({"product":"p","description":"d","system_info":null})", ""},
      {R"({"product":"p","description":"d","system_info":"x"})",
       "invalid type: string \"x\", expected struct FeedbackSystemDiagnostics"},
      {R"({"product":"p","description":"d","system_info":{"memory_gb":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"product":"p","description":"d","system_info":{"memory_gb":1.5}})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"product":"p","description":"d","system_info":{"memory_gb":null,"os_platform":"ios"}})", ""},
      {R"({"product":"p","description":"d","system_info":{"os_platform":null}})",
       "invalid type: null, expected a string"},
      {R"({"product":"p","description":"d","category":null})", "invalid type: null, expected a string"},
      {R"({"product":"p","description":"d","screenshots":[["f","t","d"]]})", ""},
      {R"({"product":"p","description":"d","screenshots":[["f","t","d","e"]]})",
       "invalid length 4, expected fewer elements in array"},
      {R"({"product":"p","description":"d","screenshots":{}})", "invalid type: map, expected a sequence"},
      // A repeated key keeps its last value; keys are visited in byte order.
      {R"({"product":1,"product":"p","description":"d"})", ""},
      {R"({"title":5,"category":6,"product":"p","description":"d"})", "invalid type: integer `6`, expected a string"},
  };
  cases::expect_cases(rows, from_page);
  auto tickets = [](std::string_view text) {
    return read_cloud_value<std::vector<CloudFeedbackLookupTicket>>(boost::json::parse(text));
  };
  EXPECT_TRUE(tickets("[]")->empty());
  EXPECT_EQ(tickets(R"([{"feedback_id":5}])").error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(tickets(R"({"a":1})").error(), "invalid type: map, expected a sequence");
  EXPECT_EQ(write_cloud_json(CloudFeedbackLookupRequest{{{"f", "t"}}}),
            R"({"tickets":[{"feedback_id":"f","lookup_token":"t"}]})");
}

TEST(FeedbackSystemDiagnostics, OptionalKeysOnlyWhenPresent) {
  FeedbackSystemDiagnostics d;
  EXPECT_EQ(write_cloud_json(d), R"({"os_platform":"","os_version":"","cpu_arch":""})");
  d.memory_gb = 0;
  d.screen_info = "1170x2532";
  EXPECT_EQ(write_cloud_json(d),
            R"({"os_platform":"","os_version":"","cpu_arch":"","memory_gb":0,"screen_info":"1170x2532"})");
}

TEST(CloudReplies, ChangelogProvidersReceiptsAndStatus) {
  auto entry = read_cloud_reply<PublicChangelogEntry>(
      R"({"version":"0.1.8","date":"2026-12-01","product":"p","title_zh":"z","title_en":"e"})");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(write_cloud_json(*entry),
            R"({"version":"0.1.8","date":"2026-12-01","product":"p","title_zh":"z","title_en":"e","items_zh":[],"items_en":[]})");
  const cases::Case changelog[] = {
      {R"({"version":"v","product":"p","title_zh":"z","title_en":"e"})", "missing field `date` at line 1 column 59"},
  };
  cases::expect_cases(changelog, [](const std::string& t) { return read_cloud_reply<PublicChangelogEntry>(t); });
  auto list = read_cloud_reply<ItemsReply<PublicChangelogEntry>>(R"({"items":[["v","d","p","z","e"]],"total":1})");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->items.size(), 1u);
  EXPECT_TRUE(read_cloud_reply<ItemsReply<PublicChangelogEntry>>("{}")->items.empty());
  EXPECT_EQ(read_cloud_reply<ItemsReply<PublicChangelogEntry>>("5").error(),
            "invalid type: integer `5`, expected struct Wrap at line 1 column 1");

  const cases::Case providers[] = {
      {R"([{"provider_code":"p","display_name":"P"}])", ""},
      {R"([{"provider_code":"p"}])", "missing field `display_name` at line 1 column 22"},
      {R"([{"provider_code":"p","display_name":"P","icon_url":null}])",
       "invalid type: null, expected a string at line 1 column 56"},
      {"[]", ""},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
  };
  cases::expect_cases(providers,
                      [](const std::string& t) { return read_cloud_reply<std::vector<PublicOAuthProviderBrief>>(t); });
  EXPECT_EQ(write_cloud_json(PublicOAuthProviderBrief{"gh", "GitHub", ""}),
            R"({"provider_code":"gh","display_name":"GitHub","icon_url":""})");

  const std::string item =
      R"({"feedback_id":"f","product":"p","category":"c","description_excerpt":"d","status":"open","screenshot_count":2,"created_at_ms":1})";
  auto status = read_cloud_reply<CloudFeedbackStatusItem>(item);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->replies.empty());
  const cases::Case items[] = {
      {R"({"feedback_id":"f","product":"p","category":"c","description_excerpt":"d","status":"open","created_at_ms":1})",
       "missing field `screenshot_count` at line 1 column 108"},
      {R"({"screenshot_count":-1})", "invalid value: integer `-1`, expected usize at line 1 column 22"},
      {R"({"replies":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"replies":[{"reply_id":"r","responder_name":"n","body_text":"b"}]})",
       "missing field `created_at_ms` at line 1 column 65"},
  };
  cases::expect_cases(items, [](const std::string& t) { return read_cloud_reply<CloudFeedbackStatusItem>(t); });
  EXPECT_EQ(read_cloud_reply<CloudFeedbackSubmitResponse>(R"({"feedback_id":"f","lookup_token":"t"})").error(),
            "missing field `created_at_ms` at line 1 column 38");
}

}  // namespace
}  // namespace tavo::proto::cloud
