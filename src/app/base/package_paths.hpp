#pragma once
// Which opened paths count as Android package files.

#include <string_view>

namespace tavo::app {

/// Whether the name ends in ".apk" or ".apks", ASCII case ignored.
bool has_package_suffix(std::string_view path);

/// Whether `path` names an existing regular file (a link to one counts).
bool names_regular_file(std::string_view path);

}  // namespace tavo::app
