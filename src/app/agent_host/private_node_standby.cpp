#include "app/agent_host/private_node_standby.hpp"

#include <utility>

#include "app/agent_host/local_agent_host.hpp"

namespace tavo::app {

remote::cloud::StandbyHost standby_host_of(std::shared_ptr<LocalAgentHostBackend> host) {
  remote::cloud::StandbyHost out;
  out.facts = [host] {
    const auto identity = host->host_identity();
    return remote::cloud::StandbyHostFacts{identity.host_id, identity.host_name, identity.platform,
                                           host->requires_pin(), host->list_targets()};
  };
  out.serve_slot = [host](OneShot<bool>::Sender paired, std::string relay_url, std::shared_ptr<WatchFlag> idle_stop) {
    return host->serve_standby_slot(std::move(paired), std::move(relay_url), std::move(idle_stop));
  };
  return out;
}

std::shared_ptr<WatchFlag> spawn_standby_self_hosted_relay(remote::cloud::StandbySelfHostedConfig config,
                                                           std::shared_ptr<LocalAgentHostBackend> host,
                                                           remote::cloud::CloudHttpClients& clients,
                                                           std::function<void(std::chrono::milliseconds)> on_pause) {
  remote::cloud::StandbyWorkerInputs inputs;
  inputs.config = std::move(config);
  inputs.node_kind = proto::records::RemoteNodeKind::TavoVmInstance;
  inputs.host = standby_host_of(std::move(host));
  inputs.http_clients = &clients;
  inputs.on_pause = std::move(on_pause);
  return remote::cloud::spawn_private_node_standby_worker(std::move(inputs));
}

}  // namespace tavo::app
