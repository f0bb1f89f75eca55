#pragma once
// The small device services the host uses: the device's name and the general pasteboard.
// On this build the pasteboard is a process-wide stand-in with the system's behaviour: a
// text and a change count that every write raises; the application reads it only while
// active, and through a cache that the change count keeps honest.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::platform {

/// The device's name: "{name} ({system} {version})", the name alone without a version;
/// a missing, empty, "iPhone" or "iPad" name gives way to the model.
std::string format_device_name(std::optional<std::string_view> name, std::optional<std::string_view> model,
                               std::optional<std::string_view> system_name,
                               std::optional<std::string_view> system_version);

/// This machine's: host name, "Linux" and the kernel release.
std::string device_name();

/// The pasteboard's text through the cache: the cached text while the application is not
/// active or the change count is unchanged; otherwise the pasteboard's (none when it holds
/// no text, which also clears the cache).
std::optional<std::string> clipboard_read();

/// Writes the pasteboard and the cache (an empty text clears the cache); false for a text
/// that is not UTF-8.
bool clipboard_write(std::string_view text);

/// What other applications do to the pasteboard, and the application's state (tests).
void pasteboard_set_by_other_app(std::optional<std::string> text);
std::uint64_t pasteboard_reads();  // how often the pasteboard's content was read
void set_application_active(bool active);

}  // namespace tavo::platform
