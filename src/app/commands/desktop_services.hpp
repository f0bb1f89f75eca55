#pragma once
// The operating-system facilities of the desktop builds that the host screens manage
// (capture and input permissions, pre-login services, FileVault restart). This platform
// reports each as unsupported and refuses the actions with fixed texts; each command does
// its platform work as one call on the blocking pool.

#include <span>

#include "app/commands/async_body.hpp"

namespace tavo::app::commands {

/// get_desktop_permissions, request_desktop_permission, the macOS and Windows pre-login
/// status, install and uninstall commands, trigger_macos_filevault_authrestart.
std::span<const AsyncBodyEntry> desktop_service_async_bodies();

}  // namespace tavo::app::commands
