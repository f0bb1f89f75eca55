#pragma once
// The web sign-in this device has in progress: one flow at a time, held in the
// application state's slot (AppSsoSlot, its lock inside) and living in memory only. The
// flow's secret verifier is wiped whenever the flow is dropped.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/cloud/sign_in_records.hpp"

namespace tavo::app {

/// The one flow in progress. Move-only; its verifier is wiped when it is dropped.
struct ActiveAppSsoFlow {
  std::string ticket_id;
  std::string verification_code;
  std::string authorize_url;
  std::string control_origin;  // where every poll goes
  std::string mesh_url;        // the cloud the session is activated for
  std::string code_verifier;   // secret: 64 lower-case hex digits
  std::vector<proto::cloud::PublicOAuthProviderBrief> oauth_providers;
  std::uint64_t expires_at_ms = 0;

  ActiveAppSsoFlow() = default;
  ActiveAppSsoFlow(ActiveAppSsoFlow&& other) noexcept;
  ActiveAppSsoFlow& operator=(ActiveAppSsoFlow&& other) noexcept;
  ActiveAppSsoFlow(const ActiveAppSsoFlow&) = delete;
  ActiveAppSsoFlow& operator=(const ActiveAppSsoFlow&) = delete;
  ~ActiveAppSsoFlow();
};

/// The slot of the one flow in progress: empty at start, its lock held only for short
/// in-memory steps. A flow that leaves it is released (and its verifier wiped) after the
/// lock.
class AppSsoSlot {
 public:
  /// Puts `flow` in the slot, dropping the one there (another start's, meanwhile).
  void install(ActiveAppSsoFlow flow);
  /// Drops the flow held, whichever it is.
  void withdraw();
  /// Drops the flow of `ticket_id`; false when it is not the one held, so a late answer
  /// for an older ticket never ends a newer flow.
  bool withdraw_if(std::string_view ticket_id);
  /// Runs `look` on the flow held (null when none) under the slot's lock; `look` returns
  /// whether the flow stays (false drops it). `look` must not wait, nor call back into
  /// the slot or any other owner.
  void visit(const std::function<bool(const ActiveAppSsoFlow*)>& look);
  /// The ticket of the flow held, if any.
  std::optional<std::string> ticket() const;

 private:
  mutable std::mutex mu_;
  std::optional<ActiveAppSsoFlow> held_;
};

}  // namespace tavo::app
