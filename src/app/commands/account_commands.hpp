#pragma once
// The account session commands: the signed-in account as the page sees it, signing out
// here, and ending a temporary session once the page's idle timer ran out (this side
// keeps no timer of its own).

#include <span>
#include <string_view>

#include "app/commands/dispatcher.hpp"

namespace tavo::app::commands {

/// Raised after the user signed out here, with {"by": "local_user"}.
inline constexpr std::string_view kAccountSignedOutEvent = "account-remotely-signed-out";

std::span<const SyncBodyEntry> account_bodies();

}  // namespace tavo::app::commands
