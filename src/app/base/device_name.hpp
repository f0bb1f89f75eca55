#pragma once
// How this device names itself: a custom name the user chose, cleaned up, or the name the
// device bridge detects.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tavo::app {

/// The custom name to keep: trimmed, control characters (U+0000..U+001F, U+007F..U+009F)
/// dropped, the first 48 characters kept, trimmed again; none when nothing is left.
std::optional<std::string> sanitize_custom_device_name(std::optional<std::string_view> name);

/// The name detected from the device bridge's name (made valid UTF-8, trimmed, " (iOS)"
/// added when it carries no parenthesis), else from the host name the same way, else
/// "TaVo Remote (iOS)". Never empty.
std::string device_name_from(std::optional<std::string_view> bridge_name, std::optional<std::string_view> hostname);

/// `device_name_from` the bridge's device name and the HOSTNAME environment variable.
std::string detect_local_device_name();

/// The custom name stored in "device-name.txt" of `data_dir` (sanitized as above), else
/// the detected name. Never empty.
std::string resolve_local_device_name(const std::filesystem::path& data_dir);

/// Stores the sanitized `name` in "device-name.txt" (0600, replaced atomically), or removes
/// the file when nothing is left of it; returns the name now in force. Errors: the write's
/// ("SAVE_FAILED: ..."), or "SAVE_FAILED: {file} could not be removed: {reason}"; the file
/// then holds the name as before.
Result<std::string> persist_local_device_name(const std::filesystem::path& data_dir,
                                              std::optional<std::string_view> name);

}  // namespace tavo::app
