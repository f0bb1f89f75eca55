#pragma once
// The commands that read a connected host's target without changing it: a PNG thumbnail
// handed to the page as a data URL, and the host's system facts. Each borrows the session
// registered for the host id; error texts of the session and the host pass through
// unchanged.

#include <span>

#include "app/commands/async_body.hpp"

namespace tavo::app::commands {

/// capture_target_thumbnail and get_remote_system_telemetry.
std::span<const AsyncBodyEntry> telemetry_async_bodies();

}  // namespace tavo::app::commands
