#include "app/commands/self_hosted_commands.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>

#include "app/agent_host/local_agent_host.hpp"
#include "app/commands/answers.hpp"
#include "app/state/account_upkeep.hpp"
#include "app/state/cloud_seams.hpp"
#include "app/state/self_hosted_relay_list.hpp"
#include "base/utf8.hpp"
#include "proto/cloud/self_hosted.hpp"
#include "remote/cloud/cloud_trust.hpp"
#include "remote/cloud/trust_config.hpp"

namespace tavo::app::commands {
namespace {

namespace rc = remote::cloud;

std::optional<std::string> stored_cloud_url(const AccountStore& account) { return account.view().cloud_url; }

boost::json::value relay_list_value(const std::vector<SelfHostedRelay>& relays) {
  return boost::json::parse(proto::cloud::write_self_hosted_relay_nodes_for_page(relays));
}

CommandResult add_self_hosted_relay(const CommandCall& call) {
  const auto access_token = call.args.opt_text(2);
  const auto pubkey = call.args.opt_text(3);
  TRY(auto relay, proto::cloud::new_self_hosted_relay_node(
                      call.args.text(0), call.args.text(1),
                      access_token ? std::optional<std::string_view>(*access_token) : std::nullopt,
                      pubkey ? std::optional<std::string_view>(*pubkey) : std::nullopt));
  TRY_VOID(rc::require_tls_off_device(relay.ws_url));
  TRY(const auto relays, call.owners.self_hosted_relays().edit(
                             [&](std::vector<SelfHostedRelay>& list) { list.push_back(std::move(relay)); }));
  call.owners.agent_host().set_self_hosted_enforced(true);
  return relay_list_value(relays);
}

CommandResult remove_self_hosted_relay(const CommandCall& call) {
  const std::string& id = call.args.text(0);
  TRY(const auto relays, call.owners.self_hosted_relays().edit([&](std::vector<SelfHostedRelay>& list) {
    std::erase_if(list, [&](const SelfHostedRelay& r) { return r.id == id; });
  }));
  call.owners.agent_host().set_self_hosted_enforced(call.owners.account().standby_config().has_value() ||
                                                    !relays.empty());
  return relay_list_value(relays);
}

CommandResult get_private_cloud_config(const CommandCall& call) {
  return record_value(current_private_cloud_status(call.owners.account(), call.owners.device_id()));
}

CommandResult clear_private_cloud_config(const CommandCall& call) {
  AccountStore& account = call.owners.account();
  // A file that stays would bring the node back at the next start: nothing changes then.
  TRY_VOID(clear_standby_self_hosted(account.self_hosted_authorities(), call.owners.data_dir()));
  account.set_standby(std::nullopt);
  account.reconfigure_standby();
  return record_value(current_private_cloud_status(account, call.owners.device_id()));
}

const SyncBodyEntry kSelfHostedSyncBodies[] = {
    {"add_self_hosted_relay", &add_self_hosted_relay},
    {"remove_self_hosted_relay", &remove_self_hosted_relay},
    {"get_private_cloud_config", &get_private_cloud_config},
    {"clear_private_cloud_config", &clear_private_cloud_config},
};

}  // namespace

std::string active_cloud_base_url(const AccountStore& account) {
  auto stored = stored_cloud_url(account);
  if (stored && !trim_white_space(*stored).empty()) return std::move(*stored);
  return rc::cloud_trust_settings().official_api_url;
}

std::string official_update_cloud_base_url(const AccountStore& account) {
  std::string active = active_cloud_base_url(account);
  const std::string normalized = rc::normalize_cloud_base(active);
  const auto trust = rc::cloud_trust_settings();
  for (const std::string* official : {&trust.official_api_url, &trust.official_cloud_url, &trust.official_rc_centre_url}) {
    if (!normalized.empty() && !official->empty() && rc::normalize_cloud_base(*official) == normalized) return active;
  }
  return trust.official_api_url;
}

bool is_pure_self_hosted_or_community_mode(const AccountStore& account, const std::filesystem::path& data_dir) {
  if (account.view().signed_in) return false;
  return !load_self_hosted_relays(account.self_hosted_authorities(), data_dir).empty();
}

PrivateCloudStatusView current_private_cloud_status(const AccountStore& account, std::string_view device_id) {
  const auto config = account.standby_config();
  PrivateCloudStatusView view;
  view.enabled = config.has_value();
  if (config) {
    view.ws_url = config->ws_url;
    view.has_key = config->access_token && !trim_white_space(*config->access_token).empty();
  }
  view.peer_code = derive_peer_code(device_id).value_or(std::string());
  view.device_id = device_id;
  return view;
}

std::span<const SyncBodyEntry> self_hosted_sync_bodies() { return kSelfHostedSyncBodies; }

}  // namespace tavo::app::commands
