#pragma once
// The cloud calls that serve the user rather than the device mesh: the public
// announcements, feedback tickets (submission and lookup) and the anonymous crash-report
// upload. Each builds one request on a `CloudClient`, sends it and yields its record or
// one error text. Nothing here logs: bodies may hold the user's own words.
//
// The client and the values passed by reference or view must outlive the await.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "proto/cloud/feedback_records.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/http_client.hpp"

namespace tavo::remote::cloud {

/// The product the public lists are asked for.
inline constexpr std::string_view kServiceProduct = "tavo-remote";
/// The crash upload's own User-Agent (in place of the client's).
inline constexpr std::string_view kCrashUploadUserAgent = "TaVoCrashGuard/1.0";
/// Reply caps: an announcement list is read to 4 MiB, a ticket lookup to 1 MiB; a longer
/// reply fails with the call's transport text.
inline constexpr std::size_t kAnnouncementReplyCap = 4 * 1024 * 1024;
inline constexpr std::size_t kFeedbackLookupReplyCap = 1024 * 1024;

/// GET "/v1/public/announcements?product=tavo-remote", resilient; the `items` of the
/// reply in its order. Errors: "拉取官方公告失败: ", "官方公告服务状态 {status reason}" (the
/// body is not read), "解析官方公告失败: ".
boost::asio::awaitable<Result<std::vector<proto::cloud::ClientAnnouncementItem>>> fetch_public_announcements(
    const CloudClient& cloud);

/// POST "/v1/feedback/submit" with the request as written, once on the general client;
/// the bearer header (trimmed token, sensitive) only for a token that is not blank.
/// Errors: "submit feedback failed: ", the error reply's text, "invalid feedback submit
/// response: ".
boost::asio::awaitable<Result<proto::cloud::CloudFeedbackSubmitResponse>> submit_feedback(
    const CloudClient& cloud, const proto::cloud::CloudFeedbackSubmitRequest& request,
    std::optional<std::string_view> access_token);

/// POST "/v1/feedback/lookup" {"tickets": [...]}, anonymous, once; the `items` of the
/// reply in its order. Errors: "lookup feedback failed: ", the error reply's text,
/// "invalid feedback lookup json: ".
boost::asio::awaitable<Result<std::vector<proto::cloud::CloudFeedbackStatusItem>>> lookup_feedback_tickets(
    const CloudClient& cloud, const std::vector<proto::cloud::CloudFeedbackLookupTicket>& tickets);

/// POST "{base without trailing '/'}/v1/public/crash-reports" with `sanitized_json` (a
/// sanitised anonymous crash report), the crash upload's User-Agent and no credential,
/// once. The 2xx reply, for the caller to read. Errors: "anonymous crash upload failed: ",
/// the error reply's text.
boost::asio::awaitable<Result<HttpResponse>> post_anonymous_crash_report(const CloudClient& cloud,
                                                                         std::string sanitized_json);

/// The text of a 2xx crash-upload reply that does not read.
std::string invalid_crash_report_response(const HttpResponse& reply);

}  // namespace tavo::remote::cloud
