/*
 * Builds the controller's shared state, creating here the two objects whose types the header only
 * forward-declares.
 */
#include "remote/client/controller_context.hpp"

#include "remote/preflight/udp_path_caches.hpp"
#include "remote/udp_stream/stream.hpp"

namespace tavo::remote::client {

ControllerContext::ControllerContext()
    : udp_paths(std::make_shared<preflight::UdpPathCaches>()),
      punched_sockets(std::make_shared<udp_stream::PunchedSockets>()) {}

// Delegation creates both shared objects before the pinned keys are loaded.
ControllerContext::ControllerContext(const std::filesystem::path& data_dir) : ControllerContext() {
  pinned_hosts.load(data_dir);
}

ControllerContext::~ControllerContext() = default;

}  // namespace tavo::remote::client
