#pragma once
// The housekeeping loop over the application state.

#include <memory>

#include "app/startup/housekeeping.hpp"

namespace tavo::app {
class RemoteAppState;
}

namespace tavo::app::startup {

class RemoteAppStateHousekeeping final : public HousekeepingState {
 public:
  explicit RemoteAppStateHousekeeping(std::shared_ptr<RemoteAppState> state) : state_(std::move(state)) {}

  std::filesystem::path data_dir() const override;
  PendingHandOver& pending_hand_over() override;
  void evict_kicked_remote_hosts(AppEvents& events) override;
  std::optional<std::string> sync_account_from_cloud_handle() override;
  bool is_auth_expired() override;
  void force_sign_out_state(std::string_view reason) override;
  std::optional<TemporarySession> temporary_session() override;
  bool remote_host_connected() override;
  std::uint64_t host_input_events() override;
  void announce_hosting_change() override;
  void save_unsaved_revocations() override;

 private:
  std::shared_ptr<RemoteAppState> state_;
};

}  // namespace tavo::app::startup
