#pragma once
// HostSessions: the controllers connected to this host as its user sees them (who, from
// where, doing what), why the last ones were sent away, and how many times all of them
// were. A part of LocalAgentHostBackend, which hands it to the host server as the
// controllers' log; it writes the audit log through the security part and tells the host
// through a callback when the last controller has gone.
//
// Every operation is safe to call from any thread: each field has its own lock or is
// atomic, and no operation holds two of the locks at once (nor one of another part's).

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_host/host_security.hpp"
#include "app/agent_host/host_shell_slot.hpp"
#include "app/agent_host/host_status.hpp"
#include "remote/server/backend.hpp"

namespace tavo::app {

namespace srv = remote::server;

class HostSessions final : public srv::ControllerLog {
 public:
  struct Links {
    HostShellSlot& shell;
    HostSecurity& security;
    /// Milliseconds since the epoch.
    std::function<std::uint64_t()> now;
    /// Called after the last connected controller has gone.
    std::function<void()> on_last_gone;
  };
  explicit HostSessions(Links links);

  std::size_t active_controller_count();
  std::vector<ActiveControllerSessionView> active_controllers();
  /// Forgets every controller (their sessions are being ended), recording `reason` as
  /// why the last ones left.
  void end_all(std::string_view reason);
  std::optional<std::string> last_disconnect_reason();
  /// How many times every session was ended.
  std::uint64_t emergency_revoked_count() const { return emergency_revoked_count_.load(); }

  // ---- srv::ControllerLog ----
  void on_controller_connected(std::string_view session_id, std::string_view name, std::string_view platform,
                               std::string_view peer, bool relayed) override;
  void on_controller_activity(std::string_view session_id, std::string_view label,
                              std::optional<std::string_view> detail) override;
  void on_controller_disconnected(std::string_view session_id) override;

 private:
  HostShellSlot& shell_;
  HostSecurity& security_;
  const std::function<std::uint64_t()> now_;
  const std::function<void()> on_last_gone_;

  std::shared_mutex controllers_mu_;
  std::vector<ActiveControllerSessionView> controllers_;
  std::shared_mutex reason_mu_;
  std::optional<std::string> last_disconnect_reason_;
  std::atomic<std::uint64_t> last_guard_notify_ms_{0};
  std::atomic<std::uint64_t> emergency_revoked_count_{0};
};

}  // namespace tavo::app
