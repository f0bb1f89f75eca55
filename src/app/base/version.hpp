#pragma once
#include <string_view>

namespace tavo::app {

/// The platform this build names itself as to the cloud and to the hosts it controls.
inline constexpr std::string_view kPlatformName = "ios";

/// The product name used for the data directory and the diagnostic log.
inline constexpr std::string_view kAppName = "tavo-remote";

}  // namespace tavo::app
