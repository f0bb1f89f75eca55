#pragma once
// The page reaching the phone: a web link opened in the system browser, a haptic tap and
// the permission wizard of the mobile builds (nothing to show on this platform).

#include <optional>
#include <span>
#include <string_view>

#include "app/commands/dispatcher.hpp"
#include "base/result.hpp"

namespace tavo::app::commands {

/// Hands `url` to the system browser through the device bridge, which opens it without
/// waiting for the outcome (a link the browser then refuses still succeeds). Errors: the
/// NUL conversion text for a link holding a NUL byte, "无法拉起 iOS Safari 浏览器" when the
/// bridge takes no such link.
Result<void> open_platform_external_url(std::string_view url);

/// The haptic style of the page's kind: 1 for "medium", 2 for "rigid" or "heavy", else 0
/// (compared exactly, as given).
int haptic_style(std::optional<std::string_view> kind);

std::span<const SyncBodyEntry> link_bodies();

}  // namespace tavo::app::commands
