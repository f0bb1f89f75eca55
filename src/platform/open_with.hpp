#pragma once
// Handing an address to the desktop's opener (a browser, a mail program).

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tavo::platform {

/// Starts `opener` (a program name looked up in PATH, or a path) with `url` as its one
/// argument: argv form, never a shell string, its output discarded, not waited for (a
/// grandchild, so no zombie is left). Error "SHELL_OPEN: ..." when it cannot be started.
Result<void> open_with(std::string_view opener, const std::string& url);

}  // namespace tavo::platform
