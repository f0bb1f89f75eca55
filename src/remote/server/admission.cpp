/*
 * Counts the slots in use, in total and per source key, under one mutex, and hands each out as a
 * move-only Permit whose release gives it back. A Permit holds its limiter by shared_ptr, so a
 * late release still finds it.
 */
#include "remote/server/admission.hpp"

namespace tavo::remote::server {

std::shared_ptr<SourceLimiter> SourceLimiter::create(std::size_t total, std::size_t per_source) {
  return std::shared_ptr<SourceLimiter>(new SourceLimiter(total, per_source));
}

std::string SourceLimiter::source_key(const PeerAddress& source) {
  if (!source) return "relay";
  if (source->is_v4()) return source->to_v4().to_string();
  auto b = source->to_v6().to_bytes();
  // A mapped IPv4 address sits in the last four bytes; clearing from byte 8 would make all such
  // peers one source.
  if (source->to_v6().is_v4_mapped()) return source->to_v6().to_string();
  for (std::size_t i = 8; i < b.size(); ++i) b[i] = 0;  // one source per /64
  return boost::asio::ip::address_v6(b).to_string();
}

std::optional<SourceLimiter::Permit> SourceLimiter::try_acquire(const PeerAddress& source) {
  std::string key = source_key(source);
  std::lock_guard lock(mu_);
  if (used_ >= total_) return std::nullopt;
  // A new source starts at 0, and give_back erases it at 0, so the map does not grow with past
  // peers.
  auto& n = by_source_[key];
  if (per_source_ != 0 && n >= per_source_) {
    if (n == 0) by_source_.erase(key);
    return std::nullopt;
  }
  ++n;
  ++used_;
  return Permit(shared_from_this(), std::move(key));
}

std::size_t SourceLimiter::in_use() {
  std::lock_guard lock(mu_);
  return used_;
}

void SourceLimiter::give_back(const std::string& source) {
  std::lock_guard lock(mu_);
  if (used_ > 0) --used_;
  if (auto it = by_source_.find(source); it != by_source_.end()) {
    if (--it->second == 0) by_source_.erase(it);
  }
}

void SourceLimiter::Permit::release() {
  if (owner_) owner_->give_back(source_);
  // With no owner left, a second release, such as the destructor's, does nothing.
  owner_.reset();
}

std::shared_ptr<AdmissionControl> AdmissionControl::create(const PreAuthLimits& limits) {
  auto a = std::make_shared<AdmissionControl>();
  a->upgrading = SourceLimiter::create(limits.upgrading, 0);
  a->unauthenticated =
      SourceLimiter::create(limits.unauthenticated, limits.unauthenticated_per_source);
  a->pending_approvals =
      SourceLimiter::create(limits.pending_approvals, limits.pending_approvals_per_source);
  return a;
}

}  // namespace tavo::remote::server
