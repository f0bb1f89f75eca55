#pragma once
// How this device appears to the others: its own name, as the local host announces it and
// the account mesh lists it.

#include <span>

#include "app/commands/async_body.hpp"

namespace tavo::app::commands {

/// set_local_device_name.
std::span<const AsyncBodyEntry> device_profile_async_bodies();

}  // namespace tavo::app::commands
