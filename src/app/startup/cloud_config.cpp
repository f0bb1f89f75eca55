#include "app/startup/cloud_config.hpp"

#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/trust_config.hpp"
#include "remote/net_profile/profile_store.hpp"

namespace tavo::app::startup {

Result<void> apply_cloud_trust_configuration(const std::optional<std::string>& flag_value, const char* env_value) {
  TRY(const auto path, remote::cloud::cloud_config_path(flag_value, env_value));
  if (!path) return {};
  TRY(auto settings, remote::cloud::read_cloud_trust_config_file(*path));
  if (!settings.offline_root_pubkey_hex.empty())
    remote::net_profile::active_net_profile_store().set_authority_pubkey_hex(settings.offline_root_pubkey_hex);
  remote::cloud::set_cloud_trust_settings(std::move(settings));
  return {};
}

}  // namespace tavo::app::startup
