// The slot of the web sign-in in progress (see app_sso_slot.hpp).
#include "app/state/app_sso_slot.hpp"

#include <utility>

#include "remote/e2ee/zeroize.hpp"

namespace tavo::app {

ActiveAppSsoFlow::ActiveAppSsoFlow(ActiveAppSsoFlow&& other) noexcept
    : ticket_id(std::move(other.ticket_id)),
      verification_code(std::move(other.verification_code)),
      authorize_url(std::move(other.authorize_url)),
      control_origin(std::move(other.control_origin)),
      mesh_url(std::move(other.mesh_url)),
      code_verifier(std::move(other.code_verifier)),
      oauth_providers(std::move(other.oauth_providers)),
      expires_at_ms(other.expires_at_ms) {
  remote::e2ee::zeroize_string(other.code_verifier);
}

ActiveAppSsoFlow& ActiveAppSsoFlow::operator=(ActiveAppSsoFlow&& other) noexcept {
  if (this == &other) return *this;
  remote::e2ee::zeroize_string(code_verifier);
  ticket_id = std::move(other.ticket_id);
  verification_code = std::move(other.verification_code);
  authorize_url = std::move(other.authorize_url);
  control_origin = std::move(other.control_origin);
  mesh_url = std::move(other.mesh_url);
  code_verifier = std::move(other.code_verifier);
  oauth_providers = std::move(other.oauth_providers);
  expires_at_ms = other.expires_at_ms;
  remote::e2ee::zeroize_string(other.code_verifier);
  return *this;
}

ActiveAppSsoFlow::~ActiveAppSsoFlow() { remote::e2ee::zeroize_string(code_verifier); }

// Each `gone` is declared before the guard, so the flow it takes is released (and its
// verifier wiped) after the lock.

void AppSsoSlot::install(ActiveAppSsoFlow flow) {
  std::optional<ActiveAppSsoFlow> gone(std::move(flow));
  std::lock_guard lock(mu_);
  std::swap(held_, gone);
}

void AppSsoSlot::withdraw() {
  std::optional<ActiveAppSsoFlow> gone;
  std::lock_guard lock(mu_);
  gone = std::exchange(held_, std::nullopt);
}

bool AppSsoSlot::withdraw_if(std::string_view ticket_id) {
  std::optional<ActiveAppSsoFlow> gone;
  std::lock_guard lock(mu_);
  if (!held_ || held_->ticket_id != ticket_id) return false;
  gone = std::exchange(held_, std::nullopt);
  return true;
}

void AppSsoSlot::visit(const std::function<bool(const ActiveAppSsoFlow*)>& look) {
  std::optional<ActiveAppSsoFlow> gone;
  std::lock_guard lock(mu_);
  if (!look(held_ ? &*held_ : nullptr) && held_) gone = std::exchange(held_, std::nullopt);
}

std::optional<std::string> AppSsoSlot::ticket() const {
  std::lock_guard lock(mu_);
  if (!held_) return std::nullopt;
  return held_->ticket_id;
}

}  // namespace tavo::app
