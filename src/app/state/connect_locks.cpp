#include "app/state/connect_locks.hpp"

#include "base/async_lock.hpp"

namespace tavo::app {

std::shared_ptr<AsyncLock> ConnectLocks::for_key(std::string_view key) {
  std::lock_guard guard(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) it = by_key_.emplace(std::string(key), AsyncLock::create()).first;
  return it->second;
}

bool ConnectLocks::contains(std::string_view key) const {
  std::lock_guard guard(mu_);
  return by_key_.contains(key);
}

std::size_t ConnectLocks::size() const {
  std::lock_guard guard(mu_);
  return by_key_.size();
}

}  // namespace tavo::app
