#pragma once
// The sign-in commands that finish elsewhere: single sign-on through the cloud's web page,
// the desktop's QR code and the phone's scan and confirmation of one. Each reads its
// arguments and hands them to its flow; the flows own the cloud calls, the LAN listener
// and the activation of the session.

#include <span>

#include "app/commands/async_body.hpp"

namespace tavo::app::commands {

/// list_control_oauth_providers, start_control_app_sso_login, poll_control_app_sso_login,
/// start_desktop_qr_login, poll_desktop_qr_login, scan_qr_login_uri, confirm_qr_login_uri.
std::span<const AsyncBodyEntry> sign_in_async_bodies();

/// cancel_control_app_sso_login.
std::span<const SyncBodyEntry> sign_in_sync_bodies();

}  // namespace tavo::app::commands
