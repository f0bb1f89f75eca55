// Manual approval: a controller without a credential waits (at most 30 s) while the
// person holding the device decides. At most six requests are pending; each is decided
// at most once, under the list's lock.
#include <algorithm>

#include "app/agent_host/host_security.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "json/writer.hpp"

namespace tavo::app {
namespace {

// Case is ignored, so "Self-Hosted" and "SELFHOSTED" both match, while "self hosted" with a space
// does not.
bool names_self_hosted_relay(std::string_view label) {
  const std::string lower = ascii_lower(label);
  return lower.find("selfhosted") != std::string::npos || lower.find("self-hosted") != std::string::npos;
}

}  // namespace

bool HostSecurity::allows_manual_approval() {
  // The stored switch is honoured: turned off, no controller can wait for approval.
  return !paused_() && settings_.get(&PersistedHostSecuritySettings::manual_approval_enabled);
}

// The caller holds approvals_mu_. The expiry instant itself counts as expired: a request ending at
// 30000 is gone when the clock reads 30000. A request whose waiting side has dropped its receiver
// goes too, since no one is left to hear the answer.
void HostSecurity::purge_approvals_locked(std::uint64_t now_ms) {
  std::erase_if(approvals_, [&](const PendingSlot& s) {
    return now_ms >= s.view.expires_at_ms || !s.responder.receiver_alive();
  });
}

std::optional<srv::ManualApprovalTicket> HostSecurity::enqueue_manual_approval(
    const srv::ManualApprovalAsk& ask) {
  if (!allows_manual_approval()) return std::nullopt;
  // One clock reading serves both the purge and the new expiry.
  const std::uint64_t t = now_();
  PendingControlApprovalView view;
  view.request_id = "apr_" + uuid_simple(random_uuid_v4()).substr(0, 16);
  view.client_name = shown_controller_name(ask.controller_name);
  view.client_platform = ask.controller_platform;
  view.peer_addr = ask.label;
  view.is_self_hosted = names_self_hosted_relay(ask.label);
  view.expires_at_ms = t + kApprovalLifetimeMs;
  auto [tx, rx] = srv::OneShot<srv::ApprovalDecision>::make();
  {
    std::lock_guard lock(approvals_mu_);
    // Purging before the size check keeps dead requests from pushing out a live one. If the list
    // is still full, the oldest request gives way to the new one.
    purge_approvals_locked(t);
    if (approvals_.size() >= kMaxPendingApprovals) approvals_.pop_front();
    approvals_.push_back(PendingSlot{view, std::move(tx)});
  }
  std::string payload;
  tavo::json::write_record_text(payload, view);
  // The timer is set only if the event went out; otherwise the request stays until a later purge.
  // The extra 100 ms makes it fire after the expiry, and it carries the id rather than the slot,
  // which may have been decided or pushed out by then.
  if (shell_.emit("incoming-control-approval", std::move(payload))) {
    shell_.run_after(kApprovalLifetimeMs + 100, [this, id = view.request_id] { expire_manual_approval(id); });
  }
  shell_.notify_guard_changed();
  return srv::ManualApprovalTicket{view.request_id, std::move(rx)};
}

void HostSecurity::clear_manual_approvals() {
  std::deque<PendingSlot> dropped;
  {
    std::lock_guard lock(approvals_mu_);
    // The swap empties the list in one step, so a decision arriving afterwards finds nothing and
    // returns false.
    dropped.swap(approvals_);
  }
  // The senders close after the lock.
}

void HostSecurity::expire_manual_approval(std::string_view request_id) {
  bool changed = false;
  {
    std::lock_guard lock(approvals_mu_);
    const std::size_t before = approvals_.size();
    std::erase_if(approvals_, [&](const PendingSlot& s) { return s.view.request_id == request_id; });
    purge_approvals_locked(now_());
    // Comparing sizes also catches other requests the purge removed. When the timer fires for a
    // request already decided and nothing else lapsed, no one is notified.
    changed = approvals_.size() != before;
  }
  if (changed) shell_.notify_guard_changed();
}

bool HostSecurity::resolve_manual_approval(std::string_view request_id, bool approved) {
  std::optional<PendingSlot> found;
  {
    std::lock_guard lock(approvals_mu_);
    // Purging first means that a decision made at or after the expiry is refused, even if the
    // timer has not fired yet.
    purge_approvals_locked(now_());
    auto it = std::find_if(approvals_.begin(), approvals_.end(),
                           [&](const PendingSlot& s) { return s.view.request_id == request_id; });
    if (it != approvals_.end()) {
      // Taking the slot out under the lock lets just one of two simultaneous decisions win; the
      // other gets false. The answer is then sent with the lock released.
      found.emplace(std::move(*it));
      approvals_.erase(it);
    }
  }
  if (!found) return false;
  found->responder.send(approved ? srv::ApprovalDecision::approve : srv::ApprovalDecision::reject);
  shell_.notify_guard_changed();
  return true;
}

std::optional<PendingControlApprovalView> HostSecurity::current_pending_approval_view() {
  const std::uint64_t t = now_();
  std::lock_guard lock(approvals_mu_);
  purge_approvals_locked(t);
  if (approvals_.empty()) return std::nullopt;
  // The front is the oldest request, so the next one shows once this one is decided or lapses.
  return approvals_.front().view;
}

bool HostSecurity::has_any_active_verification() {
  return settings_.has_pin() || settings_.get(&PersistedHostSecuritySettings::dynamic_token_enabled) || !paused_();
}

}  // namespace tavo::app
