#pragma once
// The QR sign-in this device shows while it waits for a signed-in phone: one challenge at
// a time, held in the application state's slot (DesktopQrChallengeSlot, its lock inside)
// and shared with the LAN listener that the phone reaches. Never written to disk.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/watch_flag.hpp"
#include "proto/cloud/account_records.hpp"
#include "proto/cloud/sign_in_records.hpp"

namespace tavo::app {

/// A login handed over by the confirming phone, with the cloud it belongs to (none for a
/// login without a cloud).
struct DesktopQrConfirmation {
  proto::cloud::CloudLoginResponse login;
  std::optional<std::string> cloud_url;
};

/// The one challenge in progress.
struct ActiveDesktopQrChallenge {
  std::string qr_id;  // "tqr_" and 20 lower-case hex digits
  std::string nonce;  // 32 lower-case hex digits; shown only in the code
  std::string qr_uri;
  std::string cloud_base_url;
  std::string status = "pending";  // "pending", "scanned" or "confirmed"
  std::optional<std::string> cloud_qr_id;
  std::optional<std::string> cloud_secret;
  std::optional<std::string> scanner_email;
  std::optional<std::string> scanner_name;
  std::optional<DesktopQrConfirmation> confirmation;  // until a poll takes it
  /// Raised when the challenge leaves the slot: its listener stops.
  std::shared_ptr<WatchFlag> stop;
  std::uint64_t expires_at_ms = 0;
  std::uint32_t idle_timeout_mins = proto::cloud::kDefaultIdleTimeoutMins;
  proto::cloud::DeviceTrustMode trust_mode = proto::cloud::DeviceTrustMode::Trusted;
  /// LAN requests refused for a wrong id or nonce; the challenge is withdrawn at the limit.
  std::uint32_t refused_guesses = 0;
};

/// The slot of the one challenge in progress. A challenge leaves it by being withdrawn (a
/// start's replacement, a poll that takes or expires it, too many wrong guesses); its
/// listener is told to stop after the slot's lock, and whatever it held is released
/// after the lock too.
class DesktopQrChallengeSlot {
 public:
  /// Puts `challenge` in the slot, withdrawing the one there.
  void install(ActiveDesktopQrChallenge challenge);
  /// Withdraws the challenge held, whichever it is.
  void withdraw();
  /// Withdraws the challenge `qr_id`; false when it is not the one held.
  bool withdraw_if(std::string_view qr_id);
  /// Runs `look` on the challenge held (null when none) under the slot's lock; `look`
  /// returns whether the challenge stays (false withdraws it). `look` must not wait, nor
  /// call back into the slot or any other owner.
  void visit(const std::function<bool(ActiveDesktopQrChallenge*)>& look);
  /// As visit, for the challenge `qr_id` only; false (and `change` not run) when it is not
  /// the one held.
  bool update(std::string_view qr_id, const std::function<bool(ActiveDesktopQrChallenge&)>& change);
  /// Whether a challenge is held.
  bool holds_any() const;

 private:
  mutable std::mutex mu_;
  std::optional<ActiveDesktopQrChallenge> held_;
};

}  // namespace tavo::app
