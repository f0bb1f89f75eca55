#pragma once
// How the user reaches the page: the program prints the launch address and, where a
// display exists, opens it through a launch page. The address holds the page's one-time
// code and any local user can read a program's arguments, so the address itself is never
// an argument: the launch page, a file of the data directory only its user can read
// (mode 0600 in the 0700 directory), carries it and sends the browser on; only the file's
// path goes to the desktop's opener.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/web_shell.hpp"
#include "base/result.hpp"
#include "platform/open_with.hpp"

namespace tavo::app::shell {

inline constexpr std::string_view kLaunchPageFile = "launch.html";

/// Whether a graphical session is there to open a browser in (DISPLAY or WAYLAND_DISPLAY
/// set and not empty).
bool has_display();

using platform::open_with;

/// The launch page for `address`: an HTML document without script that sends the browser
/// on to `address` at once, with a link to it for a browser that stays.
std::string launch_page_html(std::string_view address);

/// Writes the launch page for `address` as `data_dir`/"launch.html" (mode 0600,
/// atomically, replacing an earlier one); its path. Errors: "IO_ERROR: ...".
Result<std::filesystem::path> write_launch_page(const std::filesystem::path& data_dir, std::string_view address);

/// Issues a fresh launch address, prints "Open <address>" and a line end to `out`, and,
/// when has_display(), writes the launch page into `data_dir` and hands its path to
/// xdg-open. Returns the address; a page that cannot be written or an opener that fails
/// to start is not an error (the printed line is enough). Any thread may call it.
Result<std::string> announce_launch_address(WebShell& shell, std::FILE* out, const std::filesystem::path& data_dir);

/// The command line that gives a new address of the page: a second start hands over to the
/// running program, which prints and opens one, and with none running it starts the
/// program. The program's path, behind "TAVO_REMOTE_DATA_DIR=<dir> " when the data
/// directory was chosen that way (else a second start would look in another one), each
/// word quoted for a POSIX shell where it holds anything but [A-Za-z0-9_/.,:@%+=-] so that
/// dash and bash give back its very bytes (those that are not UTF-8 and control characters
/// but the line feed as printf octal escapes: the command itself is UTF-8 without them);
/// the name "tavo-remote" when the path is unknown.
std::string new_address_command(const std::optional<std::filesystem::path>& program,
                                const std::optional<std::filesystem::path>& chosen_data_dir);

/// new_address_command for this run: its program's file, and `data_dir` (made absolute,
/// so the command works from any folder) when TAVO_REMOTE_DATA_DIR named it.
std::string new_address_command_of_this_run(const std::filesystem::path& data_dir);

/// Removes the launch page of `data_dir` (at the end of a run: its code is of no use then).
void remove_launch_page(const std::filesystem::path& data_dir) noexcept;

}  // namespace tavo::app::shell
