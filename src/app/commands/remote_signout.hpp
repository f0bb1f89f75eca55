#pragma once
// Signing a desktop of the account out from this phone (connect/remote_signout.hpp).

#include <span>

#include "app/commands/async_body.hpp"

namespace tavo::app::commands {

/// remote_sign_out_desktop_device.
std::span<const AsyncBodyEntry> remote_signout_async_bodies();

}  // namespace tavo::app::commands
