#pragma once
// This device's standby presence on a private node, served by the local host: the worker
// of remote/cloud/private_node.hpp with the host's identity, PIN requirement and targets
// announced, and each slot served as a relay leg of the host.

#include <chrono>
#include <functional>
#include <memory>

#include "base/watch_flag.hpp"
#include "remote/cloud/private_node.hpp"
#include "remote/cloud/self_hosted_registry.hpp"

namespace tavo::app {

class LocalAgentHostBackend;

/// The worker's view of `host` (held for the worker's life).
remote::cloud::StandbyHost standby_host_of(std::shared_ptr<LocalAgentHostBackend> host);

/// Starts the standby worker as a virtual phone instance would: no LAN port, node kind
/// "tavo_vm_instance", no APK flavour. Returns its stop switch. Nothing in the application
/// starts it on this platform; the private-cloud commands only stop a worker whose switch
/// the state holds. The announcements go out on one of `clients` (chosen at the start).
std::shared_ptr<WatchFlag> spawn_standby_self_hosted_relay(
    remote::cloud::StandbySelfHostedConfig config, std::shared_ptr<LocalAgentHostBackend> host,
    remote::cloud::CloudHttpClients& clients, std::function<void(std::chrono::milliseconds)> on_pause = {});

}  // namespace tavo::app
