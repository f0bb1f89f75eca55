#pragma once
// The host server's live video: the shared stream hub, the per-link quality control and
// the picture encoders of this code base, behind the host server's MediaServices.

#include <memory>

#include "remote/server/media.hpp"

namespace tavo::remote::server {

/// Shared by every host server of the process; hubs are made per backend on first use.
std::shared_ptr<server::MediaServices> live_media_services();

}  // namespace tavo::remote::server
