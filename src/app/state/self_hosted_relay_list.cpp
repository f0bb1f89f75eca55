#include "app/state/self_hosted_relay_list.hpp"

#include "remote/cloud/self_hosted_registry.hpp"

namespace tavo::app {

SelfHostedRelayList::Relays SelfHostedRelayList::load() const {
  return remote::cloud::load_self_hosted_relays(trusted_, data_dir_);
}

Result<SelfHostedRelayList::Relays> SelfHostedRelayList::edit(const std::function<void(Relays&)>& change) {
  std::lock_guard lock(edits_);
  TRY(Relays relays, remote::cloud::read_self_hosted_relays(trusted_, data_dir_));
  change(relays);
  TRY_VOID(remote::cloud::save_self_hosted_relays(trusted_, data_dir_, relays));
  return relays;
}

}  // namespace tavo::app
