#pragma once
// The commands the dispatcher serves with handlers of its own: they call a service of
// another part directly, do the whole work themselves, or on this platform only read
// their arguments and answer a fixed value.

#include <span>

#include "app/commands/dispatcher.hpp"

namespace tavo::app::commands {

std::span<const SyncBodyEntry> own_handler_bodies();

}  // namespace tavo::app::commands
