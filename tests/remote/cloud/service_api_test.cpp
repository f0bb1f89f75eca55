// The announcement, feedback and crash-report calls against the test cloud: exact
// targets, headers and bodies, the records read from its replies, and the text of each
// failure (transport, status, unreadable reply, a reply past the call's cap).

#include "remote/cloud/service_api.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "proto/cloud/read_cloud.hpp"
#include "remote/cloud/account_api.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/net/net_test_support.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::remote::cloud::service_api_tests {
namespace {

namespace pc = proto::cloud;
using proto::records::RemoteNodeKind;

const std::string kEmail = "ann@example.test";

class ServiceApiTest : public net::net_test::NetTest {
 public:
  using NetTest::run;

 protected:
  void SetUp() override {
    test::put_file(dir_.path() / "ca.pem", cloud_.ca_pem());
    user_id_ = cloud_.add_account(kEmail, "secret-one", "Ann");
    api_ = std::make_unique<CloudClient>(cloud_.base_url(), client(), client());
  }

  HttpClientHandle client() {
    auto s = cloud_http_client_settings(true);
    s.extra_ca_file = (dir_.path() / "ca.pem").string();
    auto built = HttpClient::build(s);
    if (!built) throw std::runtime_error(built.error());
    return *built;
  }

  std::string access_token() {
    return cloud_
        .sign_in_device(kEmail, test::TestDevice{"desk-1", "Desk", "linux", RemoteNodeKind::LinuxDesktop, {},
                                                 std::string(64, 'd')})
        .access_token;
  }

  test::RecordedRequest last(const std::string& route) const {
    const auto all = cloud_.requests_to(route);
    return all.empty() ? test::RecordedRequest{} : all.back();
  }

  test::TempDir dir_{"tavo-service-api"};
  test::TestCloud cloud_;
  std::string user_id_;

 public:
  std::unique_ptr<CloudClient> api_;
};

pc::CloudFeedbackSubmitRequest feedback(std::string description) {
  pc::CloudFeedbackSubmitRequest r;
  r.product = "tavo-remote";
  r.description = std::move(description);
  return r;
}

TEST_F(ServiceApiTest, AnnouncementsArriveUnchangedWithDefaultsForMissingKeys) {
  const auto items = run(fetch_public_announcements(*api_));
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 2u);
  const auto& full = (*items)[0];
  EXPECT_EQ(full.id, "ann-1");
  EXPECT_EQ(full.body_html_zh, "<p>新版本 <b>已发布</b></p><script>alert(1)</script>");
  EXPECT_EQ(full.body_html_en, "<p onclick=\"steal()\">A <i>new</i> version &amp; more</p>");
  EXPECT_TRUE(full.popup_on_launch);
  EXPECT_EQ(full.published_at_ms, 1767225600000u);
  // The bare entry: every one of the 17 keys the cloud left out at its default.
  pc::ClientAnnouncementItem bare;
  bare.id = "ann-2";
  bare.slug = "bare";
  EXPECT_EQ((*items)[1], bare);
  EXPECT_EQ(pc::write_cloud_json((*items)[1]),
            R"({"id":"ann-2","slug":"bare","kind":"","product_scope":"","title_zh":"","title_en":"",)"
            R"("summary_zh":"","summary_en":"","body_text_zh":"","body_text_en":"","body_html_zh":"",)"
            R"("body_html_en":"","poster_image_url":"","target_url":"","canonical_web_url":"",)"
            R"("popup_on_launch":false,"pinned":false,"published_at_ms":0,"published_date":""})");

  const auto sent = last("GET /v1/public/announcements");
  EXPECT_EQ(sent.target, "/v1/public/announcements?product=tavo-remote");
  EXPECT_EQ(sent.header("Authorization"), std::nullopt);
}

TEST_F(ServiceApiTest, AnnouncementRepliesThatDoNotServeFailWithTheirText) {
  const std::string decode = "解析官方公告失败: error decoding response body for url (";
  struct Case {
    const char* what;
    test::ScriptedReply reply;
    std::string result;  // the items' ids joined by ",", or the start of the error
    bool ok;
  } cases[] = {
      {"empty object", test::ScriptedReply::json(200, "{}"), "", true},
      {"empty list", test::ScriptedReply::json(200, R"({"items":[]})"), "", true},
      {"order kept", test::ScriptedReply::json(200, R"({"items":[{"id":"b","slug":"b"},{"id":"a","slug":"a"}]})"),
       "b,a", true},
      {"no slug fails the list", test::ScriptedReply::json(200, R"({"items":[{"id":"a","slug":"a"},{"id":"b"}]})"),
       decode, false},
      {"null is no default", test::ScriptedReply::json(200, R"({"items":[{"id":"a","slug":"a","pinned":null}]})"),
       decode, false},
      {"not JSON", test::ScriptedReply::text(200, "<html>maintenance</html>"), decode, false},
      {"404, body not read", test::ScriptedReply::json(404, R"({"error":"gone"})"), "官方公告服务状态 404 Not Found",
       false},
      {"503", test::ScriptedReply::text(503, "later"), "官方公告服务状态 503 Service Unavailable", false},
      {"2 MiB is within the cap",
       test::ScriptedReply::json(200, R"({"items":[{"id":"big","slug":"b","body_html_en":")" + std::string(2 << 20, 'h') +
                                          "\"}]}"),
       "big", true},
      {"past 4 MiB", test::ScriptedReply::json(200, R"({"items":[],"pad":")" + std::string(4 << 20, 'x') + "\"}"),
       "拉取官方公告失败: ", false},
      {"connection closed", [] {
         auto r = test::ScriptedReply::json(200, "{}");
         r.close_after = 0;
         return r;
       }(),
       "拉取官方公告失败: ", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud_.clear_scripts();
    // The resilient send tries the other client after a dropped connection: both attempts
    // get the scripted reply.
    cloud_.script("GET /v1/public/announcements", std::vector<test::ScriptedReply>{c.reply, c.reply});
    const auto r = run(fetch_public_announcements(*api_));
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      std::string ids;
      for (const auto& i : *r) ids += (ids.empty() ? "" : ",") + i.id;
      EXPECT_EQ(ids, c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.result)) << r.error();
    }
  }
}

TEST_F(ServiceApiTest, FeedbackIsSubmittedAndLookedUpWithItsToken) {
  // Signed out: no Authorization, the absent optional members left out, defaults written.
  const auto anonymous = run(submit_feedback(*api_, feedback("it froze"), std::nullopt));
  ASSERT_TRUE(anonymous) << anonymous.error();
  auto sent = last("POST /v1/feedback/submit");
  EXPECT_EQ(sent.header("Authorization"), std::nullopt);
  EXPECT_EQ(sent.body,
            R"({"product":"tavo-remote","category":"","title":"","description":"it froze","screenshots":[],)"
            R"("consented_fields":[]})");
  EXPECT_EQ(cloud_.feedback_submitter(anonymous->feedback_id), "");

  // A token with blanks around it goes trimmed; one of blanks alone is no token.
  const std::string token = access_token();
  const auto signed_in = run(submit_feedback(*api_, feedback("crash on start"), " " + token + "\t"));
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(last("POST /v1/feedback/submit").header("Authorization"), "Bearer " + token);
  EXPECT_EQ(cloud_.feedback_submitter(signed_in->feedback_id), user_id_);
  ASSERT_TRUE(run(submit_feedback(*api_, feedback("x"), std::string("   "))));
  EXPECT_EQ(last("POST /v1/feedback/submit").header("Authorization"), std::nullopt);

  ASSERT_TRUE(cloud_.add_feedback_reply(signed_in->feedback_id, "Support", "fixed in 1.2"));
  const std::vector<pc::CloudFeedbackLookupTicket> tickets{
      {signed_in->feedback_id, signed_in->lookup_token},
      {anonymous->feedback_id, "lt_wrong"},
      {anonymous->feedback_id, anonymous->lookup_token},
  };
  const auto items = run(lookup_feedback_tickets(*api_, tickets));
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].feedback_id, signed_in->feedback_id);
  EXPECT_EQ((*items)[0].status, "answered");
  ASSERT_EQ((*items)[0].replies.size(), 1u);
  EXPECT_EQ((*items)[0].replies[0].body_text, "fixed in 1.2");
  EXPECT_EQ((*items)[1].feedback_id, anonymous->feedback_id);
  EXPECT_TRUE((*items)[1].replies.empty());
  sent = last("POST /v1/feedback/lookup");
  EXPECT_EQ(sent.header("Authorization"), std::nullopt);
  EXPECT_EQ(sent.body, pc::write_cloud_json(pc::CloudFeedbackLookupRequest{tickets}));

  const auto none = run(lookup_feedback_tickets(*api_, {}));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(last("POST /v1/feedback/lookup").body, R"({"tickets":[]})");
}

TEST_F(ServiceApiTest, FeedbackRepliesThatDoNotServeFailWithTheirText) {
  using Call = std::function<Result<std::size_t>(ServiceApiTest&)>;
  const Call submit = [](ServiceApiTest& t) -> Result<std::size_t> {
    auto r = t.run(submit_feedback(*t.api_, feedback("d"), std::nullopt));
    if (!r) return fail(r.error());
    return 1;
  };
  const Call lookup = [](ServiceApiTest& t) -> Result<std::size_t> {
    auto r = t.run(lookup_feedback_tickets(*t.api_, {{"fb-1", "lt_1"}}));
    if (!r) return fail(r.error());
    return r->size();
  };
  struct Case {
    const char* what;
    const char* route;
    Call call;
    test::ScriptedReply reply;
    std::string error;  // "" for success; else the start of the error
  } cases[] = {
      {"lookup 401 with error", "POST /v1/feedback/lookup", lookup, test::ScriptedReply::json(401, R"({"error":"bad token"})"),
       "bad token"},
      {"lookup 500 empty", "POST /v1/feedback/lookup", lookup, test::ScriptedReply::text(500, ""),
       "HTTP 500 Internal Server Error"},
      {"lookup {}", "POST /v1/feedback/lookup", lookup, test::ScriptedReply::json(200, "{}"), ""},
      {"lookup not JSON", "POST /v1/feedback/lookup", lookup, test::ScriptedReply::text(200, "nope"),
       "invalid feedback lookup json: error decoding response body for url ("},
      {"lookup past 1 MiB", "POST /v1/feedback/lookup", lookup,
       test::ScriptedReply::json(200, R"({"items":[],"pad":")" + std::string(1 << 20, 'x') + "\"}"),
       "lookup feedback failed: "},
      {"submit without lookup_token", "POST /v1/feedback/submit", submit,
       test::ScriptedReply::json(200, R"({"feedback_id":"fb-9","created_at_ms":1})"),
       "invalid feedback submit response: error decoding response body for url ("},
      {"submit 413 with message", "POST /v1/feedback/submit", submit,
       test::ScriptedReply::json(413, R"({"message":"screenshots too large"})"), "screenshots too large"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud_.clear_scripts();
    cloud_.script(c.route, c.reply);
    const auto r = c.call(*this);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, 0u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
  }
  // A refused connection is the transport text.
  CloudClient nowhere("https://127.0.0.1:1", client(), client());
  const auto refused = run(submit_feedback(nowhere, feedback("d"), std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("submit feedback failed: ")) << refused.error();
}

TEST_F(ServiceApiTest, ACrashReportGoesWithItsOwnAgentAndNoCredential) {
  const std::string body =
      R"({"product":"tavo-remote","app_version":"1.0","crash_kind":"panic","error_summary":"boom",)"
      R"("uptime_secs":3,"occurred_at_ms":5,"consented_fields":[]})";
  CloudClient slashed(cloud_.base_url() + "//", client(), client());
  const auto reply = run(post_anonymous_crash_report(slashed, body));
  ASSERT_TRUE(reply) << reply.error();
  const auto sent = last("POST /v1/public/crash-reports");
  EXPECT_EQ(sent.target, "/v1/public/crash-reports");
  EXPECT_EQ(sent.body, body);
  EXPECT_EQ(sent.header("Authorization"), std::nullopt);
  std::vector<std::string> agents;
  for (const auto& h : sent.headers) {
    if (h.name == "User-Agent") agents.push_back(h.value);
  }
  EXPECT_EQ(agents, std::vector<std::string>{"TaVoCrashGuard/1.0"});
  EXPECT_TRUE(reply->body.starts_with(R"({"accepted":true,"crash_id":"crash-1","fingerprint":")")) << reply->body;

  cloud_.script("POST /v1/public/crash-reports", test::ScriptedReply::json(429, R"({"error":"slow down"})"));
  const auto limited = run(post_anonymous_crash_report(*api_, body));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), "slow down");
}

}  // namespace
}  // namespace tavo::remote::cloud::service_api_tests
