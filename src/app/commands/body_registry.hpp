#pragma once
// The bodies this build has, gathered from every command group. It sits above the groups
// (it includes each group's header); the dispatcher below them only takes the tables it is
// given, so no group depends on another through it.

#include <span>
#include <string_view>
#include <vector>

#include "app/commands/async_body.hpp"
#include "app/commands/dispatcher.hpp"

namespace tavo::app::commands {

/// The synchronous bodies this build has: the dispatcher's own handlers and the command
/// groups built so far.
std::span<const SyncBodyEntry> built_sync_bodies();

/// The asynchronous bodies this build has: the command groups built so far.
std::span<const AsyncBodyEntry> built_async_bodies();

/// The names of the commands whose body this build lacks (synchronous or asynchronous),
/// in table order.
std::vector<std::string_view> not_built_commands();

}  // namespace tavo::app::commands
