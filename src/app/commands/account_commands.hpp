#pragma once
// The account session commands: the signed-in account as the page sees it, signing out
// here, and ending a temporary session once the page's idle timer ran out (this side
// keeps no timer of its own).

#include <span>

#include "app/commands/dispatcher.hpp"

namespace tavo::app::commands {

/// A sign-out here raises "account-remotely-signed-out" with {"by": "local_user"}, as
/// the housekeeping loop does with "cloud" when the cloud ended the session.
std::span<const SyncBodyEntry> account_bodies();

}  // namespace tavo::app::commands
