#include "app/state/self_hosted_relay_list.hpp"

#include "remote/cloud/self_hosted_registry.hpp"

namespace tavo::app {

SelfHostedRelayList::Relays SelfHostedRelayList::load() const {
  bool read = false;
  Relays relays = last_read_.get(data_dir_ / remote::cloud::kSelfHostedRelaysFile, [&] {
    read = true;
    return remote::cloud::load_self_hosted_relays(trusted_, data_dir_);
  });
  // What a read would have told the trusted authorities, told again.
  if (!read) trusted_.trust_relays(relays);
  return relays;
}

Result<SelfHostedRelayList::Relays> SelfHostedRelayList::edit(const std::function<void(Relays&)>& change) {
  std::lock_guard lock(edits_);
  TRY(Relays relays, remote::cloud::read_self_hosted_relays(trusted_, data_dir_));
  change(relays);
  TRY_VOID(remote::cloud::save_self_hosted_relays(trusted_, data_dir_, relays));
  return relays;
}

}  // namespace tavo::app
