#pragma once
// Where the running program's file is, for the commands that tell the user or an agent's
// client how to start it again.

#include <filesystem>
#include <optional>

namespace tavo::app {

/// The absolute path of the running program's file; none when the system does not say.
/// A file replaced while the program runs (a rebuild) is named by its path, where the new
/// build now stands, not by the system's "(deleted)" form of the old one.
std::optional<std::filesystem::path> running_program_path();

}  // namespace tavo::app
