#pragma once
// The files of a connected host's target: list a folder, create one, delete a file or a
// folder. Paths go to the host as given; its file scope decides, and its refusals reach
// the page as their texts.

#include <span>

#include "app/commands/async_body.hpp"

namespace tavo::app::commands {

/// list_remote_files, create_remote_dir and delete_remote_file.
std::span<const AsyncBodyEntry> remote_file_async_bodies();

}  // namespace tavo::app::commands
