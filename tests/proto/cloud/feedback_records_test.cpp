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

using Announcements = ItemsReply<ClientAnnouncementItem>;

// The page receives every announcement with all 19 keys in this order, defaults included.
TEST(Announcements, AnItemWithOnlyItsRequiredKeysReachesThePageWithEveryKey) {
  auto reply = read_cloud_reply<Announcements>(R"({"items":[{"slug":"s","id":"a1","extra":{"x":[1]}}]})");
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ(reply->items.size(), 1u);
  EXPECT_EQ(write_cloud_json(reply->items[0]),
            R"({"id":"a1","slug":"s","kind":"","product_scope":"","title_zh":"","title_en":"","summary_zh":"",)"
            R"("summary_en":"","body_text_zh":"","body_text_en":"","body_html_zh":"","body_html_en":"",)"
            R"("poster_image_url":"","target_url":"","canonical_web_url":"","popup_on_launch":false,"pinned":false,)"
            R"("published_at_ms":0,"published_date":""})");

  const std::string full =
      R"({"id":"a2","slug":"launch","kind":"notice","product_scope":"tavo-remote","title_zh":"标题","title_en":"Title",)"
      R"("summary_zh":"摘要","summary_en":"Summary","body_text_zh":"正文","body_text_en":"Body","body_html_zh":"<p>正文</p>",)"
      R"("body_html_en":"<p>Body</p>","poster_image_url":"https://p/i.png","target_url":"https://t","canonical_web_url":"https://c",)"
      R"("popup_on_launch":true,"pinned":true,"published_at_ms":18446744073709551615,"published_date":"2026-12-15"})";
  auto item = read_cloud_text<ClientAnnouncementItem>(full);
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(write_cloud_json(*item), full);
  EXPECT_EQ(read_cloud_value<ClientAnnouncementItem>(boost::json::parse(full)).value(), *item);
}

TEST(Announcements, TheEnvelopeReadsOnEveryEntryPoint) {
  const cases::Case reply[] = {
      {"{}", ""},
      {"[]", ""},
      {R"({"items":[]})", ""},
      {R"({"items":[["a","s"]]})", ""},
      {R"({"items":[{"id":"a"}]})", "missing field `slug` at line 1 column 20"},
      {R"({"items":[["a"]]})", "invalid length 1, expected struct ClientAnnouncementItem with 19 elements at line 1 column 15"},
      {R"({"items":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"items":[{"id":"a","slug":"s","kind":null}]})", "invalid type: null, expected a string at line 1 column 42"},
      {R"({"items":[{"id":"a","slug":"s","pinned":1}]})", "invalid type: integer `1`, expected a boolean at line 1 column 41"},
      {R"({"items":[{"id":"a","slug":"s","published_at_ms":-1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 51"},
      {R"({"items":[{"id":"a","slug":"s","id":"b"}]})", "duplicate field `id` at line 1 column 35"},
      {"5", "invalid type: integer `5`, expected struct Envelope at line 1 column 1"},
      {R"({"items":[]} [])", "trailing characters at line 1 column 14"},
  };
  cases::expect_cases(reply, [](const std::string& t) { return read_cloud_reply<Announcements>(t); });
  // A text and a held-back value read alike; a parsed value's errors carry no position.
  for (const auto& c : reply) {
    SCOPED_TRACE(c.text);
    const auto text = read_cloud_text<Announcements>(c.text);
    EXPECT_EQ(text.has_value(), c.error.empty());
    if (!c.error.empty()) EXPECT_EQ(text.error(), c.error);
  }
  EXPECT_EQ(cases::read_held<Announcements>(R"({"items":[["a","s"]]})").value().items[0].slug, "s");
  EXPECT_EQ(cases::read_held<Announcements>(R"({"items":[{"id":"a"}]})").error(), "missing field `slug`");
  EXPECT_EQ(read_cloud_value<Announcements>(boost::json::parse(R"({"items":[{"id":"a"}]})")).error(),
            "missing field `slug`");
  EXPECT_EQ(read_cloud_value<Announcements>(boost::json::parse("true")).error(),
            "invalid type: boolean `true`, expected struct Envelope");
}

}  // namespace
}  // namespace tavo::proto::cloud
