#pragma once
// Who this device is, stored before anything uses it: the device id ("device-id.txt"),
// the master key of secrets at rest (".host_pin_master.key") and the two Ed25519 identities
// ("host_ed25519.key", "controller_ed25519.key"). A device that runs without them stored
// is another device at its next start (new keys, a new id: every controller that pinned
// it now meets a stranger), so a start that cannot store them does not go on.

#include <filesystem>

#include "base/result.hpp"

namespace tavo::app::startup {

/// Makes and stores each part of the identity of `data_dir` that is missing; the parts
/// already there are left as they are (a damaged key file is kept aside and replaced, as
/// its loader does). When a part cannot be stored, the parts this call made are removed
/// again, so the next start makes the whole identity at once. Error:
/// "IDENTITY_NOT_STORED: this device's identity cannot be stored: {file} was not saved:
/// {cause}" (or the loader's text for a key file that exists but cannot be read).
Result<void> store_device_identity(const std::filesystem::path& data_dir);

}  // namespace tavo::app::startup
