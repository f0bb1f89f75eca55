#pragma once
// The version shown to users and sent in the User-Agent of WebSocket upgrades.

#include <string>
#include <string_view>

namespace tavo::proto::policy {

/// Registers the version of the running native build (once, at start-up).
void register_native_build_version(std::string_view version);

/// The registered native build version, or "0.1.8" when none was registered.
std::string app_display_version();

}  // namespace tavo::proto::policy
