// The slot of the QR sign-in in progress (see desktop_qr_challenge.hpp).
#include "app/state/desktop_qr_challenge.hpp"

#include <utility>

namespace tavo::app {
namespace {

/// Stops the listener of a challenge taken out of the slot; runs after the slot's lock.
void stop_listener(const std::optional<ActiveDesktopQrChallenge>& gone) {
  if (gone && gone->stop) gone->stop->raise();
}

}  // namespace

void DesktopQrChallengeSlot::install(ActiveDesktopQrChallenge challenge) {
  std::optional<ActiveDesktopQrChallenge> gone;
  {
    std::lock_guard lock(mu_);
    gone = std::exchange(held_, std::move(challenge));
  }
  stop_listener(gone);
}

void DesktopQrChallengeSlot::withdraw() {
  std::optional<ActiveDesktopQrChallenge> gone;
  {
    std::lock_guard lock(mu_);
    gone = std::exchange(held_, std::nullopt);
  }
  stop_listener(gone);
}

bool DesktopQrChallengeSlot::withdraw_if(std::string_view qr_id) {
  std::optional<ActiveDesktopQrChallenge> gone;
  {
    std::lock_guard lock(mu_);
    if (!held_ || held_->qr_id != qr_id) return false;
    gone = std::exchange(held_, std::nullopt);
  }
  stop_listener(gone);
  return true;
}

void DesktopQrChallengeSlot::visit(const std::function<bool(ActiveDesktopQrChallenge*)>& look) {
  std::optional<ActiveDesktopQrChallenge> gone;
  {
    std::lock_guard lock(mu_);
    if (!look(held_ ? &*held_ : nullptr) && held_) gone = std::exchange(held_, std::nullopt);
  }
  stop_listener(gone);
}

bool DesktopQrChallengeSlot::update(std::string_view qr_id,
                                    const std::function<bool(ActiveDesktopQrChallenge&)>& change) {
  bool found = false;
  visit([&](ActiveDesktopQrChallenge* held) {
    if (!held || held->qr_id != qr_id) return true;
    found = true;
    return change(*held);
  });
  return found;
}

bool DesktopQrChallengeSlot::holds_any() const {
  std::lock_guard lock(mu_);
  return held_.has_value();
}

}  // namespace tavo::app
