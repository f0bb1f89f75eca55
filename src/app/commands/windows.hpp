#pragma once
// The window and launcher commands the page shares with the desktop builds. This platform
// has one window: a launch link goes to the main view, a virtual-phone window request
// only refreshes the connected host's picture (the page shows the target itself), the
// settings window request does nothing, and a desktop launcher is refused.

#include <span>

#include "app/commands/async_body.hpp"

namespace tavo::app::commands {

/// register_desktop_app_shortcut, open_standalone_remote_window, open_settings_window,
/// open_vm_remote_window.
std::span<const AsyncBodyEntry> window_async_bodies();

}  // namespace tavo::app::commands
