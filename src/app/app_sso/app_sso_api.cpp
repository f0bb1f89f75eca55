/*
 * Makes the three HTTP calls of the app sign-in: start, poll and the provider list. Each builds a
 * URL on the base of the client it is given, sends once through `general_http()` and lets
 * `read_reply` turn the answer into a typed record or an error text. The caller therefore picks
 * the server by the client it passes in.
 */
#include "app/app_sso/app_sso_api.hpp"

#include "base/utf8.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "proto/url/percent.hpp"
#include "remote/cloud/reply_outcome.hpp"

namespace tavo::app {
namespace {

namespace asio = boost::asio;
namespace pc = proto::cloud;
namespace rc = remote::cloud;

}  // namespace

asio::awaitable<Result<pc::CloudAppSsoStartResponse>> app_sso_start(const rc::CloudClient& cloud,
                                                                   const pc::CloudAppSsoStartRequest& request) {
  const auto reply = co_await cloud.general_http().send(
      rc::json_post_request(cloud.url("/v1/auth/app-sso/start"), pc::write_cloud_json(request)));
  co_return rc::read_reply<pc::CloudAppSsoStartResponse>(
      reply, rc::ReplyTexts{"App SSO start failed: ", "invalid App SSO start JSON: ", "app_sso_start_"});
}

asio::awaitable<Result<pc::CloudAppSsoPollResponse>> app_sso_poll(const rc::CloudClient& cloud,
                                                                 std::string_view ticket_id,
                                                                 const pc::CloudAppSsoPollRequest& request) {
  // Encoding keeps a ticket with characters such as "/" or "?" from changing the path; trimming
  // comes first so that stray spaces are not encoded into it.
  const std::string path =
      "/v1/auth/app-sso/" + proto::url::percent_encode(trim_white_space(ticket_id)) + "/poll";
  const auto reply = co_await cloud.general_http().send(rc::json_post_request(cloud.url(path), pc::write_cloud_json(request)));
  co_return rc::read_reply<pc::CloudAppSsoPollResponse>(
      reply, rc::ReplyTexts{"App SSO poll failed: ", "invalid App SSO poll JSON: ", "app_sso_poll_"});
}

asio::awaitable<Result<std::vector<pc::PublicOAuthProviderBrief>>> fetch_public_oauth_providers(
    const rc::CloudClient& cloud) {
  const auto reply = co_await cloud.general_http().send(
      rc::get_request(cloud.url("/v1/public/oauth-providers?product=" + proto::url::percent_encode("tavo-remote"))));
  // No status prefix is given, unlike in the other calls, because error statuses are answered
  // before `read_reply`.
  const rc::ReplyTexts texts{"fetch OAuth providers failed: ", "invalid OAuth providers JSON: "};
  // An error status is told by its number and phrase alone; its body is not read.
  if (reply && !reply->is_success())
    co_return fail("oauth providers status " + rc::status_with_reason(reply->status));
  // Only a failed send or a success status gets this far.
  co_return rc::read_reply<std::vector<pc::PublicOAuthProviderBrief>>(reply, texts);
}

}  // namespace tavo::app
