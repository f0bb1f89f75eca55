#pragma once
// The account commands that ask the cloud: renewing the session with its refresh token,
// changing the profile, and an enrolment token for another device of the account. The
// account lock is held only to copy or to replace the account whole; the account, the
// session file and the active lease change only after the whole reply was read and its
// lease checked.

#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/commands/async_body.hpp"
#include "app/state/account.hpp"
#include "base/result.hpp"
#include "proto/cloud/sign_in_records.hpp"

namespace tavo::app {
class RemoteAppState;
}

namespace tavo::app::commands {

/// Signs in with e-mail and password ("login", the default), creates the account
/// ("register"), or opens a session of this LAN alone ("lan": no cloud, no password, and
/// nothing bound). `mode` is trimmed and lower-cased; `cloud_url` is trimmed of white space
/// and trailing "/", and empty or absent means the configured official API URL. A cloud
/// sign-in stores the session, replaces the mesh agent with one announcing this device
/// (without hosting) and stores the account as trusted; it binds nothing. Errors, before
/// any request: "please enter a valid email address", "password must be at least 6
/// characters" (register), "password is required to sign in to TaVo Cloud"; then the
/// call's texts ("LEASE_INVALID: ..." included). A failure changes nothing.
boost::asio::awaitable<Result<AccountSessionView>> sign_in_avantis_account_inner(
    RemoteAppState& state, std::string email, std::optional<std::string> password,
    std::optional<std::string> display_name, std::optional<std::string> mode, std::optional<std::string> cloud_url);

/// Exchanges the account's refresh token for a new session. A trusted session is saved
/// for the next start; a temporary one keeps its refresh token in memory only. Errors:
/// "no cloud refresh token available", the refresh call's texts ("LEASE_INVALID: ..."
/// included); the account is then as it was.
boost::asio::awaitable<Result<AccountSessionView>> refresh_cloud_session_inner(RemoteAppState& state);

/// Signed in: the cloud stores the profile and the account takes the name and avatar it
/// answers. Signed out: the account alone changes (a blank name keeps the old one, a
/// blank avatar clears it). Errors: the profile call's texts; the account is unchanged.
boost::asio::awaitable<Result<AccountSessionView>> update_account_profile_inner(
    RemoteAppState& state, std::optional<std::string> display_name, std::optional<std::string> avatar);

/// A token valid for 30 minutes with the preset name (trimmed, left out when blank).
/// Errors: "请先登录 TaVo 云端账号后再生成一键接入命令" when not signed in, the call's texts.
boost::asio::awaitable<Result<proto::cloud::CloudDeviceEnrollCreateResponse>> create_device_enroll_token_inner(
    RemoteAppState& state, std::optional<std::string> preset_name, bool allow_mcp);

/// sign_in_avantis_account, refresh_cloud_session, update_account_profile,
/// create_device_enroll_token.
std::span<const AsyncBodyEntry> cloud_account_async_bodies();

}  // namespace tavo::app::commands
