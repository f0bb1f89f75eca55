#pragma once
// The account calls under "/v1/auth/": sign-in, registration, refresh, the profile,
// password change, account deletion and the two steps of a password reset. Each builds
// one request on a `CloudClient`, sends it (through `send_resilient`, or once on the
// general client) and yields its record, nothing, or one error text.
//
// A login this device receives for itself (sign-in, registration, refresh) is only
// answered after its lease passed `check_own_lease`: signed under the key configured for
// the client's cloud, within its time, naming this device and its key. Otherwise the call
// fails with "LEASE_INVALID: ..." and its caller stores nothing.
//
// Passwords and reset codes are taken by value; the call wipes its copies once the request
// body holds them.
//
// The client and the texts passed by reference or view must outlive the await.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "proto/cloud/account_records.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/lease_check.hpp"

namespace tavo::remote::cloud {

/// The clock a received lease is checked by, read once the reply is in (a lease issued
/// during the request is then already valid).
using LeaseClock = std::uint64_t (*)();

/// A login whose lease passed the check; `lease_trust` says whether a key vouched for it.
struct ReceivedLogin {
  proto::cloud::CloudLoginResponse login;
  LeaseTrust lease_trust = LeaseTrust::verified;
};

/// POST "/v1/auth/login", resilient. The lease must name the request's device and key.
/// Errors: "cloud login request failed: ", "invalid cloud login response: ", the error
/// reply's text, "LEASE_INVALID: ...".
boost::asio::awaitable<Result<ReceivedLogin>> cloud_login(const CloudClient& cloud,
                                                          const proto::cloud::CloudLoginRequest& request,
                                                          LeaseClock now = &now_epoch_ms);

/// POST "/v1/auth/register", resilient. Errors: "cloud register request failed: ",
/// "invalid cloud register response: ", the error reply's text, "LEASE_INVALID: ...".
boost::asio::awaitable<Result<ReceivedLogin>> cloud_register(const CloudClient& cloud,
                                                             const proto::cloud::CloudRegisterRequest& request,
                                                             LeaseClock now = &now_epoch_ms);

/// POST "/v1/auth/refresh" with the refresh token and `own.device_id`, resilient. Errors:
/// "cloud session refresh failed: ", "invalid cloud refresh response: ", the error
/// reply's text, "LEASE_INVALID: ...".
boost::asio::awaitable<Result<ReceivedLogin>> refresh_session(const CloudClient& cloud, std::string_view refresh_token,
                                                              OwnDevice own, LeaseClock now = &now_epoch_ms);

/// Bearer GET "/v1/auth/profile", resilient. Errors: "fetch profile failed: ",
/// "decode profile response failed: ", the error reply's text.
boost::asio::awaitable<Result<proto::cloud::CloudUserProfileResponse>> get_profile(const CloudClient& cloud,
                                                                                  std::string_view access_token);

/// Bearer PUT "/v1/auth/profile" with the values given, unchanged ("{}" with neither),
/// resilient. Errors: "update profile failed: ", "decode update profile response failed: ",
/// the error reply's text.
boost::asio::awaitable<Result<proto::cloud::CloudUserProfileResponse>> update_profile(
    const CloudClient& cloud, std::string_view access_token, std::optional<std::string> display_name,
    std::optional<std::string> avatar);

/// Bearer POST "/v1/auth/change-password", once on the general client; the reply is not
/// read. Errors: "change password failed: ", the error reply's text.
boost::asio::awaitable<Result<void>> change_password(const CloudClient& cloud, std::string_view access_token,
                                                     std::string current_password, std::string new_password);

/// Bearer POST "/v1/auth/delete-account", once; the reply is not read. Errors:
/// "delete account failed: ", the error reply's text.
boost::asio::awaitable<Result<void>> delete_account(const CloudClient& cloud, std::string_view access_token,
                                                    std::string password);

/// POST "/v1/auth/password/forgot" with the e-mail and locale trimmed, once. Errors:
/// "password reset request failed: ", "invalid password reset response: ", the error
/// reply's text.
boost::asio::awaitable<Result<proto::cloud::CloudForgotPasswordResponse>> request_password_reset(
    const CloudClient& cloud, std::string_view email, std::string_view locale);

/// POST "/v1/auth/password/reset", e-mail and code trimmed, the new password unchanged,
/// once; the reply is not read. Errors: "password reset confirmation failed: ", the error
/// reply's text.
boost::asio::awaitable<Result<void>> confirm_password_reset(const CloudClient& cloud, std::string_view email,
                                                            std::string_view code, std::string new_password);

}  // namespace tavo::remote::cloud
