#pragma once
// HostProfile: who this host is: its id, the name shown, its platform, the account it is
// bound to, and its staging folder. A part of LocalAgentHostBackend, which hands it to the
// host server as the identity service; the name is read from the settings it is given.
//
// Safe to call from any thread: the binding has its own lock, the rest is fixed at build.

#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/agent_host/host_settings_store.hpp"
#include "remote/server/backend.hpp"

namespace tavo::app {

namespace srv = remote::server;

class HostProfile final : public srv::IdentityService {
 public:
  HostProfile(std::string device_id, std::string platform, std::filesystem::path staging_dir,
              std::optional<std::string> bound_user_id, const HostSettingsStore& settings);

  const std::string& device_id() const { return device_id_; }
  const std::string& platform() const { return platform_; }
  /// The name shown, else the name the device reports.
  std::string host_name() const { return settings_.host_name(); }
  /// Binds the host to `user_id`, or unbinds it for none or a blank id.
  void set_bound_user_id(std::optional<std::string_view> user_id);

  // ---- srv::IdentityService ----
  srv::HostIdentity host_identity() override;
  std::optional<std::string> bound_account_user_id() override;
  /// The cloud authority key in force: the configured key of the signed-in account's cloud.
  std::optional<std::string> trusted_cloud_authority_pubkey() override;
  std::filesystem::path staging_dir() override { return staging_dir_; }

 private:
  const std::string device_id_;
  const std::string platform_;
  const std::filesystem::path staging_dir_;
  const HostSettingsStore& settings_;
  std::shared_mutex bound_mu_;
  std::optional<std::string> bound_user_id_;
};

}  // namespace tavo::app
