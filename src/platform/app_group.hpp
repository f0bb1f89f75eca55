#pragma once
// The shared container of the application and its broadcast producer (on the phone the
// app group "group.com.tavovm.remote"). On this build it is a private folder of the user:
// the one named by TAVO_APP_GROUP_DIR, else "group.com.tavovm.remote" in XDG_RUNTIME_DIR,
// else ".cache/tavo-app-groups/group.com.tavovm.remote" under HOME. A process can fix it
// for itself (the host's test program and the tests do).

#include <filesystem>
#include <optional>
#include <string_view>

namespace tavo::platform {

inline constexpr std::string_view kAppGroupId = "group.com.tavovm.remote";

/// The container, created private to the user (0700) when missing; none when no place
/// can be named or created.
std::optional<std::filesystem::path> app_group_container();

/// Fixes the container for this process (none: back to the environment's).
void set_app_group_container(std::optional<std::filesystem::path> dir);

}  // namespace tavo::platform
