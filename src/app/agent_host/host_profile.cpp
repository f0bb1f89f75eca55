// Who this host is (see host_profile.hpp).
#include "app/agent_host/host_profile.hpp"

#include <mutex>

#include "base/utf8.hpp"
#include "remote/cloud/authority_key.hpp"

namespace tavo::app {

// Answers who this host is from values fixed at construction, except the name, asked of the
// settings on each call, and the account binding, which its own lock guards.
HostProfile::HostProfile(std::string device_id, std::string platform, std::filesystem::path staging_dir,
                         std::optional<std::string> bound_user_id, const HostSettingsStore& settings)
    : device_id_(std::move(device_id)),
      platform_(std::move(platform)),
      staging_dir_(std::move(staging_dir)),
      settings_(settings),
      bound_user_id_(std::move(bound_user_id)) {}

srv::HostIdentity HostProfile::host_identity() { return srv::HostIdentity{device_id_, host_name(), platform_}; }

std::optional<std::string> HostProfile::bound_account_user_id() {
  std::shared_lock lock(bound_mu_);
  // Copied while the shared lock is held, so a later rebind cannot change the caller's value.
  return bound_user_id_;
}

void HostProfile::set_bound_user_id(std::optional<std::string_view> user_id) {
  std::optional<std::string> bound;
  // An id of only spaces unbinds like none; " u1 " is stored with its spaces.
  if (user_id && !trim_white_space(*user_id).empty()) bound = std::string(*user_id);
  std::unique_lock lock(bound_mu_);
  bound_user_id_ = std::move(bound);
}

std::optional<std::string> HostProfile::trusted_cloud_authority_pubkey() {
  // Qualified to reach the free function; the bare name would call this method again without end.
  return remote::cloud::trusted_cloud_authority_pubkey();
}

}  // namespace tavo::app
