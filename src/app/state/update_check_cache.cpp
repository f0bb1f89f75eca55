#include "app/state/update_check_cache.hpp"

#include <mutex>
#include <utility>

namespace tavo::app {

void UpdateCheckCache::put(std::optional<Entry> entry) {
  std::unique_lock guard(mu_);
  entry_ = std::move(entry);
}

std::optional<UpdateCheckCache::Entry> UpdateCheckCache::get() const {
  std::shared_lock guard(mu_);
  return entry_;
}

bool UpdateCheckCache::change(const std::function<void(Entry&)>& change) {
  std::unique_lock guard(mu_);
  if (!entry_) return false;
  change(*entry_);
  return true;
}

}  // namespace tavo::app
