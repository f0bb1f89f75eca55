#pragma once
// The commands the dispatcher serves with handlers of its own: they call a service of
// another part directly, do the whole work themselves, or on this platform only read
// their arguments and answer a fixed value.

#include <cstdint>
#include <span>

#include "app/commands/dispatcher.hpp"

namespace tavo::app::commands {

std::span<const SyncBodyEntry> own_handler_bodies();

/// The loopback frame server's port for a call taking `state`: the state's, else that of
/// a server started now through the call's handles (then kept in the state); 0 when none
/// can start.
std::uint16_t frame_ws_port(const CommandCall& call);

}  // namespace tavo::app::commands
