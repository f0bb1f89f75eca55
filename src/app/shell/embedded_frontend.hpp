#pragma once
// The front-end that the build embeds (generated from frontend/dist by the build's
// embed_frontend tool into the tavo_frontend_assets library). Link that library to use it.

#include "app/shell/frontend_assets.hpp"

namespace tavo::app::shell {

/// The build's front-end: every file of the bundle, brotli-compressed, with the script
/// hashes of the content-security policy.
EmbeddedFrontend embedded_frontend();

}  // namespace tavo::app::shell
