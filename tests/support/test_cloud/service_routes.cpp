// The test cloud's service routes: the public announcements (with HTML bodies, one entry
// holding only its required keys), feedback tickets named later by their id and lookup
// token, and anonymous crash reports answered with their grouping key.

#include "crash/anonymous.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "support/test_cloud/cloud_state.hpp"

namespace tavo::test::cloud {
namespace {

namespace pc = proto::cloud;

/// The announcements of product "tavo-remote": a full one with HTML bodies, and one the
/// cloud wrote with its two required keys alone.
constexpr std::string_view kAnnouncements =
    R"({"items":[{"id":"ann-1","slug":"spring-release","kind":"release","product_scope":"tavo-remote",)"
    R"("title_zh":"春季版本","title_en":"Spring release","summary_zh":"新功能","summary_en":"New features",)"
    R"("body_text_zh":"新版本已发布","body_text_en":"A new version is out",)"
    R"("body_html_zh":"<p>新版本 <b>已发布</b></p><script>alert(1)</script>",)"
    R"("body_html_en":"<p onclick=\"steal()\">A <i>new</i> version &amp; more</p>",)"
    R"("poster_image_url":"https://cdn.example.test/p.png","target_url":"https://example.test/r",)"
    R"("canonical_web_url":"https://example.test/a/1","popup_on_launch":true,"pinned":true,)"
    R"("published_at_ms":1767225600000,"published_date":"2026-01-01"},)"
    R"({"slug":"bare","id":"ann-2"}]})";

}  // namespace

std::optional<Answer> CloudState::service_route(const Request& request, const std::vector<std::string_view>& seg,
                                                std::string_view query) {
  const auto is = [&](std::initializer_list<std::string_view> want) {
    return seg.size() == want.size() && std::equal(seg.begin(), seg.end(), want.begin());
  };
  const auto only = [&](std::string_view method, auto&& fn) -> Answer {
    if (request.method != method) return error_answer(405, "method not allowed");
    return fn();
  };
  if (is({"v1", "public", "announcements"})) {
    return only("GET", [&] {
      if (query_value(query, "product") != "tavo-remote") return Answer{200, R"({"items":[]})"};
      return Answer{200, std::string(kAnnouncements)};
    });
  }
  if (is({"v1", "feedback", "submit"})) return only("POST", [&] { return feedback_submit(request); });
  if (is({"v1", "feedback", "lookup"})) return only("POST", [&] { return feedback_lookup(request); });
  if (is({"v1", "public", "crash-reports"})) return only("POST", [&] { return crash_report(request); });
  return std::nullopt;
}

Answer CloudState::feedback_submit(const Request& request) {
  std::string user_id;
  // A bearer token is optional here, but one that is sent must be valid.
  if (request.header("Authorization")) {
    Answer refusal;
    Account* a = bearer(request, refusal);
    if (a == nullptr) return refusal;
    user_id = a->user_id;
  }
  auto body = pc::read_cloud_reply<pc::CloudFeedbackSubmitRequest>(request.body);
  if (!body) return error_answer(400, "invalid request body: " + body.error());
  if (body->description.empty()) return error_answer(400, "description is required");
  const std::string id = "fb-" + std::to_string(next_feedback_++);
  FeedbackTicket t;
  t.request = std::move(*body);
  t.lookup_token = new_secret("lt_");
  t.user_id = std::move(user_id);
  t.created_at_ms = now();
  const pc::CloudFeedbackSubmitResponse receipt{id, t.lookup_token, t.created_at_ms};
  feedback_[id] = std::move(t);
  return Answer{200, pc::write_cloud_json(receipt)};
}

Answer CloudState::feedback_lookup(const Request& request) {
  auto body = pc::read_cloud_reply<pc::CloudFeedbackLookupRequest>(request.body);
  if (!body) return error_answer(400, "invalid request body: " + body.error());
  // A ticket with a wrong token is left out, as an unknown one: the answer tells nobody
  // which tickets exist.
  pc::ItemsReply<pc::CloudFeedbackStatusItem> reply;
  for (const auto& ticket : body->tickets) {
    const auto it = feedback_.find(ticket.feedback_id);
    if (it == feedback_.end() || it->second.lookup_token != ticket.lookup_token) continue;
    const FeedbackTicket& t = it->second;
    pc::CloudFeedbackStatusItem item;
    item.feedback_id = it->first;
    item.product = t.request.product;
    item.category = t.request.category;
    item.description_excerpt = t.request.description.substr(0, 80);
    item.status = t.status;
    item.screenshot_count = t.request.screenshots.size();
    item.created_at_ms = t.created_at_ms;
    item.replies = t.replies;
    reply.items.push_back(std::move(item));
  }
  return Answer{200, pc::write_cloud_json(reply)};
}

Answer CloudState::crash_report(const Request& request) {
  auto body = pc::read_cloud_reply<crash::AnonymousCrashReportRequest>(request.body);
  if (!body) return error_answer(400, "invalid request body: " + body.error());
  crash_bodies_.emplace_back(request.body);
  const std::string fingerprint = crash::compute_crash_fingerprint(
      body->product, body->crash_kind, body->signal_or_code, body->location, body->error_summary);
  std::string answer = R"({"accepted":true,"crash_id":"crash-)" + std::to_string(next_crash_++) +
                       R"(","fingerprint":")" + fingerprint + R"("})";
  return Answer{200, std::move(answer)};
}

bool CloudState::add_feedback_reply(const std::string& feedback_id, const std::string& responder,
                                    const std::string& text) {
  std::lock_guard lock(mu_);
  const auto it = feedback_.find(feedback_id);
  if (it == feedback_.end()) return false;
  it->second.replies.push_back(
      pc::CloudFeedbackReplyPublic{"reply-" + std::to_string(next_feedback_reply_++), responder, text, now()});
  it->second.status = "answered";
  return true;
}

std::optional<std::string> CloudState::feedback_submitter(const std::string& feedback_id) const {
  std::lock_guard lock(mu_);
  const auto it = feedback_.find(feedback_id);
  if (it == feedback_.end()) return std::nullopt;
  return it->second.user_id;
}

std::vector<std::string> CloudState::crash_report_bodies() const {
  std::lock_guard lock(mu_);
  return crash_bodies_;
}

}  // namespace tavo::test::cloud
