/*
 * Hands out one-time launch codes and trades them for the run's token. create() draws the token,
 * issue_code() adds a code to codes_, and redeem() looks a code up there and returns the token if
 * it is in time. A code that is used or runs out goes through retire(), so that a later try can be
 * told used from expired. Both lists are kept oldest first, which the limits rely on when they
 * drop the front.
 */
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

bool same_code(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so the lengths must be known to be equal
  // first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

constexpr std::string_view kUsed = "SHELL_CODE_USED: launch code already used";
constexpr std::string_view kExpired = "SHELL_CODE_EXPIRED: launch code expired";

}  // namespace

Result<LaunchSessions> LaunchSessions::create(Clock::duration code_life) {
  LaunchSessions s;
  TRY(s.token_, random_hex(32));
  s.code_life_ = code_life;
  return s;
}

LaunchSessions::LaunchSessions(LaunchSessions&& other) noexcept {
  // A mutex cannot move: the new object starts with its own, and this lock covers reading the
  // source's lists.
  std::lock_guard lock(other.mu_);
  token_ = std::move(other.token_);
  code_life_ = other.code_life_;
  codes_ = std::move(other.codes_);
  retired_ = std::move(other.retired_);
}

void LaunchSessions::retire(std::string text, Fate fate) {
  if (retired_.size() >= kMaxRetiredLaunchCodes) retired_.erase(retired_.begin());
  retired_.push_back({std::move(text), fate});
}

Result<std::string> LaunchSessions::issue_code(Clock::time_point now) {
  TRY(auto code, random_hex(16));
  std::lock_guard lock(mu_);
  for (auto it = codes_.begin(); it != codes_.end();) {
    if (it->expires > now) {
      ++it;
      continue;
    }
    retire(std::move(it->text), Fate::expired);
    it = codes_.erase(it);
  }
  if (codes_.size() >= kMaxOpenLaunchCodes) {
    retire(std::move(codes_.front().text), Fate::expired);
    codes_.erase(codes_.begin());
  }
  codes_.push_back({code, now + code_life_});
  return code;
}

Result<std::string> LaunchSessions::redeem(std::string_view code, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto it = std::find_if(codes_.begin(), codes_.end(), [&](const Code& c) { return same_code(c.text, code); });
  if (it == codes_.end()) {
    const auto gone =
        std::find_if(retired_.begin(), retired_.end(), [&](const Retired& r) { return same_code(r.text, code); });
    if (gone == retired_.end()) return fail("SHELL_CODE_UNKNOWN: launch code not issued by this run of the program");
    return fail(std::string(gone->fate == Fate::used ? kUsed : kExpired));
  }
  // The bound matches issue_code(): with a life of 60 s, a code issued at 0 s is already expired
  // at 60 s. The text is moved into retired_ before erase() ends the entry.
  const bool expired = it->expires <= now;
  retire(std::move(it->text), expired ? Fate::expired : Fate::used);
  codes_.erase(it);
  if (expired) return fail(std::string(kExpired));
  return token_;
}

bool LaunchSessions::token_matches(std::string_view token) const {
  // The token never changes after create(): no lock needed to read it.
  return token.size() == token_.size() && CRYPTO_memcmp(token.data(), token_.data(), token_.size()) == 0;
}

}  // namespace tavo::app::shell
