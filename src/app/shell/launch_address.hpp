#pragma once
// How the user reaches the page: the program prints the launch address and, where a
// display exists, hands it to the desktop's opener.

#include <cstdio>
#include <string>
#include <string_view>

#include "app/shell/web_shell.hpp"
#include "base/result.hpp"
#include "platform/open_with.hpp"

namespace tavo::app::shell {

/// Whether a graphical session is there to open a browser in (DISPLAY or WAYLAND_DISPLAY
/// set and not empty).
bool has_display();

using platform::open_with;

/// Issues a fresh launch address, prints "Open <address>" and a line end to `out`, and
/// opens the address with xdg-open when has_display(). Returns the address; an opener
/// that fails to start is not an error (the printed line is enough).
Result<std::string> announce_launch_address(WebShell& shell, std::FILE* out);

}  // namespace tavo::app::shell
