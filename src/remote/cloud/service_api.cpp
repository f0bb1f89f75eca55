/*
 * Sends the announcement, feedback and crash-report requests through a `CloudClient` and turns
 * each reply into a record or a single error text. The calls share one order of checks: transport
 * failure first, then status, then the body, each step relying on the one before. A table of text
 * prefixes per call keeps the helpers common to all of them. Announcements go through the
 * resilient send, while the other calls make a single send on the general client.
 */
#include "remote/cloud/service_api.hpp"

#include <utility>

#include "base/utf8.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "proto/url/percent.hpp"

namespace tavo::remote::cloud {
namespace {

namespace asio = boost::asio;
namespace pc = proto::cloud;

// The prefixes for one call's errors. The views point at string literals, so they stay valid for
// the whole program.
struct ServiceTexts {
  std::string_view transport;
  std::string_view decode;
};

constexpr ServiceTexts kAnnouncements{"拉取官方公告失败: ", "解析官方公告失败: "};
constexpr ServiceTexts kSubmitFeedback{"submit feedback failed: ", "invalid feedback submit response: "};
constexpr ServiceTexts kLookupFeedback{"lookup feedback failed: ", "invalid feedback lookup json: "};
constexpr ServiceTexts kCrashUpload{"anonymous crash upload failed: ", "invalid crash report response: "};
constexpr std::string_view kAnnouncementStatus = "官方公告服务状态 ";

/// A failed attempt is the call's transport text, whatever part of the exchange failed: a
/// reply cut at the call's cap was not received whole.
std::optional<std::string> transport_failure(const HttpResult& result, const ServiceTexts& texts) {
  if (result) return std::nullopt;
  return std::string(texts.transport) + result.error().message;
}

/// Transport failure, else the error reply's text for a status outside 2xx.
std::optional<std::string> failure_of(const HttpResult& result, const ServiceTexts& texts) {
  // The transport check has to come first: `result->` may be used only when a response exists.
  if (auto failure = transport_failure(result, texts)) return failure;
  if (result->is_success()) return std::nullopt;
  return CloudClient::extract_err_message(result->status, result->body);
}

// The reader's own error is discarded; the text is built from the call's prefix and the reply's
// URL, so no body content enters it.
template <class T>
Result<T> read_body(const HttpResponse& reply, const ServiceTexts& texts) {
  auto read = pc::read_cloud_reply<T>(reply.body);
  if (!read) return fail(std::string(texts.decode) + decode_error_text(reply.url));
  return read;
}

// Takes the request by value and hands it back, so a cap can be set inside the expression that
// builds the request.
HttpRequest capped(HttpRequest request, std::size_t cap) {
  request.max_body = cap;
  return request;
}

}  // namespace

asio::awaitable<Result<std::vector<pc::ClientAnnouncementItem>>> fetch_public_announcements(const CloudClient& cloud) {
  const std::string url =
      cloud.url("/v1/public/announcements?product=") + proto::url::percent_encode(kServiceProduct);
  // The lambda builds a new request on every call, so one attempt cannot use up another's. It
  // captures `url` by reference, which holds because `url` lives in the coroutine frame until the
  // await completes.
  const auto reply = co_await cloud.send_resilient(
      [&url](const HttpClient&) { return capped(get_request(url), kAnnouncementReplyCap); });
  if (auto failure = transport_failure(reply, kAnnouncements)) co_return fail(std::move(*failure));
  // `failure_of` is not used here, because it would take the text from the error reply's body;
  // this one is made from the status alone.
  if (!reply->is_success()) co_return fail(std::string(kAnnouncementStatus) + status_with_reason(reply->status));
  TRY_CO(auto envelope, read_body<pc::ItemsReply<pc::ClientAnnouncementItem>>(*reply, kAnnouncements));
  co_return std::move(envelope.items);
}

asio::awaitable<Result<pc::CloudFeedbackSubmitResponse>> submit_feedback(const CloudClient& cloud,
                                                                        const pc::CloudFeedbackSubmitRequest& request,
                                                                        std::optional<std::string_view> access_token) {
  // An absent token and a blank one both become an empty view, and " abc " becomes "abc". The view
  // points into the caller's text, so nothing is copied here.
  const std::string_view token = access_token ? trim_white_space(*access_token) : std::string_view();
  const auto reply = co_await cloud.general_http().send(
      bearer_json_post_request(cloud.url("/v1/feedback/submit"), token, pc::write_cloud_json(request)));
  if (auto failure = failure_of(reply, kSubmitFeedback)) co_return fail(std::move(*failure));
  co_return read_body<pc::CloudFeedbackSubmitResponse>(*reply, kSubmitFeedback);
}

asio::awaitable<Result<std::vector<pc::CloudFeedbackStatusItem>>> lookup_feedback_tickets(
    const CloudClient& cloud, const std::vector<pc::CloudFeedbackLookupTicket>& tickets) {
  // The tickets are copied into the request record and serialised before the send starts. The cap
  // limits the reply, not the ticket list being sent.
  const auto reply = co_await cloud.general_http().send(
      capped(json_post_request(cloud.url("/v1/feedback/lookup"), pc::write_cloud_json(pc::CloudFeedbackLookupRequest{tickets})),
             kFeedbackLookupReplyCap));
  if (auto failure = failure_of(reply, kLookupFeedback)) co_return fail(std::move(*failure));
  TRY_CO(auto wrap, read_body<pc::ItemsReply<pc::CloudFeedbackStatusItem>>(*reply, kLookupFeedback));
  co_return std::move(wrap.items);
}

asio::awaitable<Result<HttpResponse>> post_anonymous_crash_report(const CloudClient& cloud,
                                                                  std::string sanitized_json) {
  // The base is trimmed before the path is appended, so a base ending in "/" does not produce
  // "//v1".
  HttpRequest request = json_post_request(std::string(trim_cloud_base(cloud.base_url())) + "/v1/public/crash-reports",
                                          std::move(sanitized_json));
  request.headers.push_back(HttpHeader{"User-Agent", std::string(kCrashUploadUserAgent), false});
  auto reply = co_await cloud.general_http().send(std::move(request));
  if (auto failure = failure_of(reply, kCrashUpload)) co_return fail(std::move(*failure));
  // The body is handed over undecoded; a caller that cannot read it gets its error text from
  // `invalid_crash_report_response`.
  co_return std::move(*reply);
}

// Has the same form as the errors of `read_body`, so a crash reply decoded by the caller fails
// with matching wording.
std::string invalid_crash_report_response(const HttpResponse& reply) {
  return std::string(kCrashUpload.decode) + decode_error_text(reply.url);
}

}  // namespace tavo::remote::cloud
