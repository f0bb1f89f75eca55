#pragma once
// Signing the app in through the cloud's web sign-in page. The phone starts a ticket at
// its cloud with the SHA-256 of a fresh secret verifier, opens the page the cloud names
// in the system browser, and polls the ticket at the control centre with the verifier
// until the user approved it there, or it expired or was cancelled. One flow is in
// progress at a time, in the application state's slot (app_sso_slot.hpp).
//
// The cloud's reply is not taken on trust: the control centre it names must be the one
// this app resolves for the cloud, the page must be https on that origin or the cloud's
// own, and an approved login is handed on only when its lease checks out for this device.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/state/account.hpp"
#include "app/state/app_sso_slot.hpp"
#include "base/result.hpp"
#include "json/fields.hpp"
#include "proto/cloud/account_records.hpp"
#include "proto/cloud/feedback_records.hpp"
#include "proto/cloud/sign_in_records.hpp"

namespace tavo::app {

class RemoteAppState;

/// The idle time-out an approved session is activated with is kept within these bounds.
inline constexpr std::uint32_t kAppSsoMinIdleMins = 5;
inline constexpr std::uint32_t kAppSsoMaxIdleMins = 720;

/// What the start and every poll give the page.
struct AppSsoChallengeView {
  std::string ticket_id;
  std::string verification_code;
  std::string authorize_url;
  std::string control_origin;
  std::uint64_t expires_at_ms = 0;
  std::string status;
  std::optional<std::string> approved_email;
  std::optional<std::string> approved_name;
  proto::cloud::DeviceTrustMode trust_mode = proto::cloud::DeviceTrustMode::Trusted;
  std::uint32_t idle_timeout_mins = proto::cloud::kDefaultIdleTimeoutMins;
  std::optional<AccountSessionView> session;
  std::vector<proto::cloud::PublicOAuthProviderBrief> oauth_providers;

  friend bool operator==(const AppSsoChallengeView&, const AppSsoChallengeView&) = default;
};

/// The code verifier's challenge: SHA-256 of its 64 characters, 64 lower-case hex digits.
std::string app_sso_code_challenge(std::string_view code_verifier);

struct MeshAndControlUrls {
  std::string mesh_url;
  std::string control_origin;
  friend bool operator==(const MeshAndControlUrls&, const MeshAndControlUrls&) = default;
};

/// The cloud to sign in at (the given URL, else the account's, trimmed of white space and
/// trailing "/"; else the configured official API URL) and its control centre: the cloud
/// itself, unless it is one of the official URLs or the control-centre origin, which have
/// the official remote-control centre.
MeshAndControlUrls resolve_mesh_and_control_urls(RemoteAppState& state, std::optional<std::string_view> cloud_url);

/// Opens a web page in the system browser (the application's link opener).
using LinkOpener = std::function<Result<void>(std::string_view url)>;

/// Makes an approved login the signed-in account: the login (its lease checked for this
/// device), the cloud's mesh URL, the trust the cloud granted and the idle time-out
/// clamped to 5..720 minutes. Returns the account view of the new session.
using AppSsoActivation = std::function<AccountSessionView(const proto::cloud::CloudLoginResponse& login,
                                                          const std::string& mesh_url,
                                                          proto::cloud::DeviceTrustMode trust_mode,
                                                          std::uint32_t idle_timeout_mins)>;

/// Ends any flow in progress, starts a ticket and opens its page with `open_link`; the new
/// flow is stored only when both succeed. Errors: the cloud call's texts (app_sso_api.hpp),
/// "app_sso_start: unexpected control origin", "app_sso_start: unexpected authorize URL",
/// the opener's text, and the client's for a cloud that is not configured.
boost::asio::awaitable<Result<AppSsoChallengeView>> start_app_sso_flow(LinkOpener open_link, RemoteAppState& state,
                                                                      std::optional<std::string> provider_hint,
                                                                      std::optional<std::string> cloud_url);

/// Polls the flow's ticket. No flow: the "cancelled" view; another ticket, or the flow's
/// time passed: the "expired" view (the flow dropped only in the second case); neither
/// calls the cloud. A final status ("approved" with a login, "expired", "cancelled") ends
/// the flow when the slot still holds this ticket. An approval is handed to `activate`
/// once its lease checks out; else the flow ends with "LEASE_INVALID: ...". Errors: the
/// cloud call's texts (the flow stays).
boost::asio::awaitable<Result<AppSsoChallengeView>> poll_app_sso_flow(AppSsoActivation activate,
                                                                     RemoteAppState& state, std::string ticket_id);

/// Drops any flow in progress; nothing is sent to the cloud.
void cancel_app_sso_flow(RemoteAppState& state);

/// The OAuth providers the control centre offers, in the cloud's order.
boost::asio::awaitable<Result<std::vector<proto::cloud::PublicOAuthProviderBrief>>> list_oauth_providers(
    RemoteAppState& state, std::optional<std::string> cloud_url);

/// The view as the page gets it (keys in declared order, absent values as null).
std::string write_app_sso_view_json(const AppSsoChallengeView& view);

}  // namespace tavo::app

namespace tavo::json {

template <>
inline constexpr auto record_fields<app::AppSsoChallengeView> = FieldTable{
    required("ticket_id", &app::AppSsoChallengeView::ticket_id),
    required("verification_code", &app::AppSsoChallengeView::verification_code),
    required("authorize_url", &app::AppSsoChallengeView::authorize_url),
    required("control_origin", &app::AppSsoChallengeView::control_origin),
    required("expires_at_ms", &app::AppSsoChallengeView::expires_at_ms),
    required("status", &app::AppSsoChallengeView::status),
    optional("approved_email", &app::AppSsoChallengeView::approved_email).written_as_null_when_absent(),
    optional("approved_name", &app::AppSsoChallengeView::approved_name).written_as_null_when_absent(),
    required("trust_mode", &app::AppSsoChallengeView::trust_mode),
    required("idle_timeout_mins", &app::AppSsoChallengeView::idle_timeout_mins),
    optional("session", &app::AppSsoChallengeView::session).written_as_null_when_absent(),
    required("oauth_providers", &app::AppSsoChallengeView::oauth_providers),
};
template <>
inline constexpr std::string_view record_name<app::AppSsoChallengeView> = "AppSsoChallengeView";

}  // namespace tavo::json
