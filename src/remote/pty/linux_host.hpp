#pragma once
// What a Linux host tells about its shells, its user and its processes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::remote::pty {

/// The shells listed in /etc/shells that exist and can be run, in the file's order.
std::vector<std::string> linux_available_shells();
/// $SHELL when it names a program that can be run, else the user's login shell, else /bin/sh.
std::string linux_default_shell();
/// $HOME, else the user's home directory, else "/".
std::string linux_home_dir();

/// The first word of the command line of the foreground process group of the terminal that
/// process `pid` controls: `fallback` when that group is the process's own (the shell waits
/// at its prompt) or when it cannot be told.
std::string linux_foreground_cmd(std::uint32_t pid, std::string_view fallback);

/// The terminal's foreground process group from the text of /proc/<pid>/stat, or 0.
int foreground_group_from_stat(std::string_view stat_text);

}  // namespace tavo::remote::pty
