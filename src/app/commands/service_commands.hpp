#pragma once
// The account-service commands: the official announcements, feedback tickets, the
// anonymous crash-report upload, the cloud password (change, reset request, reset with
// the code) and deleting the cloud account. Each makes one cloud request; the account
// lock is held only to copy the cloud URL and the token. Passwords never reach a log
// line, and the copies the commands hold are wiped once the request body is built.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/commands/async_body.hpp"
#include "app/state/account.hpp"
#include "base/result.hpp"
#include "crash/anonymous.hpp"
#include "proto/cloud/feedback_records.hpp"

namespace tavo::app {
class AccountStore;
class RemoteAppState;
}

namespace tavo::app::commands {

inline constexpr std::string_view kCrashReportNotFound = "ERR_CRASH_REPORT_NOT_FOUND";
inline constexpr std::string_view kShortNewPassword = "new password must be at least 6 characters";
inline constexpr std::string_view kAccountNotSignedIn = "not signed in to TaVo Cloud";

/// The announcements of the active cloud, unchanged and in its order; none, without a
/// request, while signed out with a self-hosted relay saved.
boost::asio::awaitable<Result<std::vector<proto::cloud::ClientAnnouncementItem>>> fetch_official_announcements_inner(
    const AccountStore& account, const std::filesystem::path& data_dir);

/// Sends the page's feedback to the account's cloud (its bearer token with it), or,
/// without an account cloud, to the official cloud with no token. The diagnostic log goes
/// through the upload scrubber first; everything else as the page composed it. `state`
/// may be null (not set up yet): the official cloud, no token.
boost::asio::awaitable<Result<proto::cloud::CloudFeedbackSubmitResponse>> submit_app_feedback_inner(
    RemoteAppState* state, proto::cloud::CloudFeedbackSubmitRequest payload);

/// The state of the tickets at the same cloud as a submission, anonymous.
boost::asio::awaitable<Result<std::vector<proto::cloud::CloudFeedbackStatusItem>>> lookup_app_feedback_tickets_inner(
    const AccountStore& account, const std::vector<proto::cloud::CloudFeedbackLookupTicket>& tickets);

/// Uploads the pending crash report `report_id` (any pending report when a crash file was
/// named at launch) to the official cloud with what the user consented to share, then
/// removes it whatever "accepted" says. Errors: kCrashReportNotFound, "CLOUD_NOT_CONFIGURED:
/// ..." without an official cloud, the upload's texts; the report then stays.
boost::asio::awaitable<Result<crash::AnonymousCrashReportResponse>> submit_anonymous_crash_report_inner(
    remote::cloud::CloudHttpClients* clients, std::filesystem::path data_dir, std::string report_id, std::vector<std::string> consented_fields,
    std::optional<std::string> user_note);

/// Errors, in this order: kShortNewPassword (fewer than 6 characters as typed),
/// kAccountNotSignedIn, the call's texts. Changes nothing on the device.
boost::asio::awaitable<Result<void>> change_cloud_password_inner(AccountStore& account, std::string current_password,
                                                                 std::string new_password);

/// The cloud of a reset: `cloud_url` trimmed when not blank, else the account's cloud URL
/// when not blank, else the official one. The cool-down the cloud answers, in seconds.
boost::asio::awaitable<Result<std::uint32_t>> request_cloud_password_reset_inner(const AccountStore& account,
                                                                                 std::string email,
                                                                                 std::optional<std::string> locale,
                                                                                 std::optional<std::string> cloud_url);

/// kShortNewPassword when the new password has fewer than 6 characters once trimmed (it is
/// sent as typed), then the call's texts.
boost::asio::awaitable<Result<void>> confirm_cloud_password_reset_inner(const AccountStore& account, std::string email,
                                                                        std::string code, std::string new_password,
                                                                        std::optional<std::string> cloud_url);

/// Deletes the account at its own cloud; on success signs out as a forced sign-out with
/// the reason "account_deleted" and answers the signed-out view. A refused or failed
/// deletion changes nothing. Errors: kAccountNotSignedIn, the call's texts.
boost::asio::awaitable<Result<AccountSessionView>> delete_cloud_account_inner(RemoteAppState& state,
                                                                             std::string password);

/// fetch_official_announcements, submit_app_feedback, lookup_app_feedback_tickets,
/// submit_anonymous_crash_report, change_cloud_password, request_cloud_password_reset,
/// confirm_cloud_password_reset, delete_cloud_account.
std::span<const AsyncBodyEntry> service_async_bodies();

}  // namespace tavo::app::commands
