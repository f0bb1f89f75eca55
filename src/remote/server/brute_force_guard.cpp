/*
 * Counts failed PIN attempts twice, once for the whole host and once per origin bucket, and turns
 * high counts into timed lockouts. A caller asks for the remaining lockout before it tests a
 * credential, records each failure, and clears the origin's bucket when it wants that origin to
 * start afresh. Both counters, their locks and the bucket map share one mutex, and each operation
 * works out its bucket key before taking it. Because the host-wide count runs alongside the
 * buckets, spreading attempts over many origins still leads to a lock.
 */
#include "remote/server/brute_force_guard.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "proto/wire/be.hpp"

namespace tavo::remote::server {
namespace {

namespace be = proto::wire::be;

using namespace std::chrono_literals;

// Called only from the fifth failure on: failures 5 to 9 give 60 seconds, 10 to 19 give 900, and
// 20 or more give 3600.
std::chrono::seconds lock_for(std::uint32_t count) {
  if (count < 10) return 60s;
  if (count < 20) return 900s;
  return 3600s;
}

// Whole seconds left, rounded down but at least 1.
std::uint64_t remaining_secs(SteadyTime until, SteadyTime now) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(until - now).count();
  // Callers pass a lock still running, so 0.4 seconds left truncates to 0 and is reported as 1,
  // never as an expired lock.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(s, 1));
}

// Wrapping to 0 would drop the count below the lock threshold.
std::uint32_t saturating_inc(std::uint32_t v) {
  return v == UINT32_MAX ? v : v + 1;
}

}  // namespace

AuthBruteForceGuard::AuthBruteForceGuard(Clock clock) : clock_(std::move(clock)) {}

SteadyTime AuthBruteForceGuard::now() const { return clock_ ? clock_() : SteadyClock::now(); }

std::string AuthBruteForceGuard::bucket_key(const PeerAddress& peer,
                                            std::optional<std::string_view> key) {
  // A peer address takes precedence over the key. IPv4 peers sharing their first three bytes share
  // a bucket, while each loopback address has its own.
  if (peer && peer->is_v4()) {
    const auto b = peer->to_v4().to_bytes();
    if (b[0] == 127) return "lo:" + peer->to_v4().to_string();
    return fmt::format("v4:{}.{}.{}", b[0], b[1], b[2]);
  }
  if (peer && peer->is_v6()) {
    const auto v6 = peer->to_v6();
    if (v6.is_loopback()) return "lo:::1";
    const auto b = v6.to_bytes();
    // The first 48 bits, so changing the lower part of an address does not yield a fresh bucket.
    return fmt::format("v6:{:x}:{:x}:{:x}", be::u16(&b[0]), be::u16(&b[2]), be::u16(&b[4]));
  }
  if (key) {
    const std::string_view k = trim_white_space(*key);
    if (!k.empty()) return "relay_pk:" + ascii_lower(first_chars(k, 16));
  }
  return "relay:anonymous";
}

std::optional<std::uint64_t> AuthBruteForceGuard::check_pin_lockout_remaining_secs(
    const PeerAddress& peer, std::optional<std::string_view> key) {
  const std::string k = bucket_key(peer, key);
  std::lock_guard lock(mu_);
  const SteadyTime t = now();
  if (host_locked_until_ && *host_locked_until_ > t) return remaining_secs(*host_locked_until_, t);
  if (auto it = buckets_.find(k); it != buckets_.end() && it->second.locked_until &&
                                  *it->second.locked_until > t)
    return remaining_secs(*it->second.locked_until, t);
  return std::nullopt;
}

PinFailure AuthBruteForceGuard::record_pin_failure(const PeerAddress& peer,
                                                   std::optional<std::string_view> key) {
  const std::string k = bucket_key(peer, key);
  std::lock_guard lock(mu_);
  const SteadyTime t = now();

  // The gap runs from the latest failure, so steady failures never age out.
  if (host_last_failure_ && t - *host_last_failure_ >= kFailureMemory) {
    host_failures_ = 0;
    host_locked_until_.reset();
  }
  host_failures_ = saturating_inc(host_failures_);
  host_last_failure_ = t;
  if (host_failures_ >= 5) host_locked_until_ = t + lock_for(host_failures_);

  // Pruning precedes the lookup below, so it cannot erase the bucket that `b` refers to.
  if (buckets_.size() > kPruneAbove) {
    std::erase_if(buckets_, [&](const auto& kv) { return t - kv.second.last_failure >= kPruneAge; });
  }

  auto [it, inserted] = buckets_.try_emplace(k, Bucket{0, t, std::nullopt});
  Bucket& b = it->second;
  if (!inserted && t - b.last_failure >= kFailureMemory) {
    b.failures = 0;
    b.locked_until.reset();
  }
  b.failures = saturating_inc(b.failures);
  b.last_failure = t;
  if (b.failures >= 5) b.locked_until = t + lock_for(b.failures);

  PinFailure out;
  // With 7 host failures and 2 in the bucket, the count is 7.
  out.count = std::max(host_failures_, b.failures);
  const bool host_locked = host_locked_until_ && *host_locked_until_ > t;
  const bool bucket_locked = b.locked_until && *b.locked_until > t;
  if (host_locked) {
    std::uint64_t s = remaining_secs(*host_locked_until_, t);
    if (bucket_locked) s = std::max(s, remaining_secs(*b.locked_until, t));
    out.lock_secs = s;
  } else if (bucket_locked) {
    out.lock_secs = remaining_secs(*b.locked_until, t);
  }
  return out;
}

void AuthBruteForceGuard::clear_bucket(const PeerAddress& peer,
                                       std::optional<std::string_view> key) {
  const std::string k = bucket_key(peer, key);
  std::lock_guard lock(mu_);
  // Drops the bucket's lock too, but the host-wide count and lock stay.
  if (auto it = buckets_.find(k); it != buckets_.end()) buckets_.erase(it);
}

void AuthBruteForceGuard::reset_all() {
  std::lock_guard lock(mu_);
  host_failures_ = 0;
  host_last_failure_.reset();
  host_locked_until_.reset();
  buckets_.clear();
}

std::size_t AuthBruteForceGuard::bucket_count() {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace tavo::remote::server
