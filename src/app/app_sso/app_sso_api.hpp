#pragma once
// The cloud's side of the app single sign-on: start a ticket at the mesh URL, poll it at
// the control centre with the verifier, and list the OAuth providers the control centre
// offers. Each is sent once on the general client (no retry on the direct client, no
// bearer token).

#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "proto/cloud/sign_in_records.hpp"
#include "remote/cloud/cloud_client.hpp"

namespace tavo::app {

/// POST "/v1/auth/app-sso/start". Errors: "App SSO start failed: ",
/// "app_sso_start_<status>: <message>", "invalid App SSO start JSON: ".
boost::asio::awaitable<Result<proto::cloud::CloudAppSsoStartResponse>> app_sso_start(
    const remote::cloud::CloudClient& cloud, const proto::cloud::CloudAppSsoStartRequest& request);

/// POST "/v1/auth/app-sso/{ticket}/poll", the ticket trimmed and percent-encoded. Errors:
/// "App SSO poll failed: ", "app_sso_poll_<status>: <message>", "invalid App SSO poll JSON: ".
boost::asio::awaitable<Result<proto::cloud::CloudAppSsoPollResponse>> app_sso_poll(
    const remote::cloud::CloudClient& cloud, std::string_view ticket_id,
    const proto::cloud::CloudAppSsoPollRequest& request);

/// GET "/v1/public/oauth-providers?product=tavo-remote". Errors: "fetch OAuth providers
/// failed: ", "oauth providers status <status> <reason>" (the body unread),
/// "invalid OAuth providers JSON: ".
boost::asio::awaitable<Result<std::vector<proto::cloud::PublicOAuthProviderBrief>>> fetch_public_oauth_providers(
    const remote::cloud::CloudClient& cloud);

}  // namespace tavo::app
