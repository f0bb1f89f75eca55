#pragma once
// How this device names itself: a custom name the user chose, cleaned up, or the name the
// device bridge detects.

#include <optional>
#include <string>
#include <string_view>

namespace tavo::app {

/// The custom name to keep: trimmed, control characters (U+0000..U+001F, U+007F..U+009F)
/// dropped, the first 48 characters kept, trimmed again; none when nothing is left.
std::optional<std::string> sanitize_custom_device_name(std::optional<std::string_view> name);

/// The bridge's device name (" (iOS)" added when it carries no parenthesis), else HOSTNAME
/// the same way, else "TaVo Remote (iOS)". Never empty.
std::string detect_local_device_name();

}  // namespace tavo::app
