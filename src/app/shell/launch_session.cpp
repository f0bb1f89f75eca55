#include "app/shell/launch_session.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/crypto.hpp"
#include "base/hex.hpp"

namespace tavo::app::shell {
namespace {

Result<std::string> random_hex(std::size_t bytes) {
  auto r = random_vector(bytes);
  if (!r) return fail("SHELL_RANDOM: " + r.error());
  return hex_encode(*r);
}

}  // namespace

Result<LaunchSessions> LaunchSessions::create() {
  LaunchSessions s;
  TRY(s.token_, random_hex(32));
  return s;
}

LaunchSessions::LaunchSessions(LaunchSessions&& other) noexcept {
  std::lock_guard lock(other.mu_);
  token_ = std::move(other.token_);
  codes_ = std::move(other.codes_);
}

Result<std::string> LaunchSessions::issue_code(Clock::time_point now) {
  TRY(auto code, random_hex(16));
  std::lock_guard lock(mu_);
  std::erase_if(codes_, [&](const Code& c) { return c.expires <= now; });
  if (codes_.size() >= kMaxOpenLaunchCodes) codes_.erase(codes_.begin());
  codes_.push_back({code, now + kLaunchCodeLife});
  return code;
}

Result<std::string> LaunchSessions::redeem(std::string_view code, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto it = std::find_if(codes_.begin(), codes_.end(), [&](const Code& c) {
    return c.text.size() == code.size() && CRYPTO_memcmp(c.text.data(), code.data(), code.size()) == 0;
  });
  if (it == codes_.end()) return fail("SHELL_CODE_UNKNOWN: launch code unknown or already used");
  const bool expired = it->expires <= now;
  codes_.erase(it);
  if (expired) return fail("SHELL_CODE_EXPIRED: launch code expired");
  return token_;
}

bool LaunchSessions::token_matches(std::string_view token) const {
  // The token never changes after create(): no lock needed to read it.
  return token.size() == token_.size() && CRYPTO_memcmp(token.data(), token_.data(), token_.size()) == 0;
}

}  // namespace tavo::app::shell
