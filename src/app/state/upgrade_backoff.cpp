#include "app/state/upgrade_backoff.hpp"

#include <utility>

#include "base/utf8.hpp"

namespace tavo::app {

void SilentUpgradeBackoff::update(std::string_view host_id, Time now,
                                  const std::function<void(SilentUpgradeBackoffState&)>& change) {
  std::lock_guard guard(mu_);
  auto [it, created] = table_.try_emplace(std::string(trim_white_space(host_id)));
  if (created) it->second.not_before = now;
  change(it->second);
}

void SilentUpgradeBackoff::update_existing(std::string_view host_id,
                                           const std::function<void(SilentUpgradeBackoffState&)>& change) {
  std::lock_guard guard(mu_);
  if (const auto it = table_.find(std::string(trim_white_space(host_id))); it != table_.end()) change(it->second);
}

std::optional<SilentUpgradeBackoffState> SilentUpgradeBackoff::get(std::string_view host_id) const {
  std::lock_guard guard(mu_);
  const auto it = table_.find(std::string(trim_white_space(host_id)));
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

void SilentUpgradeBackoff::put(std::string_view host_id, SilentUpgradeBackoffState entry) {
  std::lock_guard guard(mu_);
  table_[std::string(trim_white_space(host_id))] = std::move(entry);
}

void SilentUpgradeBackoff::clear(std::string_view host_id) {
  const std::string_view id = trim_white_space(host_id);
  if (id.empty()) return;
  std::lock_guard guard(mu_);
  table_.erase(std::string(id));
}

void SilentUpgradeBackoff::clear_all() {
  std::lock_guard guard(mu_);
  table_.clear();
}

void SilentUpgradeBackoff::keep_only(const std::function<bool(const std::string&)>& keep) {
  std::lock_guard guard(mu_);
  std::erase_if(table_, [&](const auto& entry) { return !keep(entry.first); });
}

std::size_t SilentUpgradeBackoff::size() const {
  std::lock_guard guard(mu_);
  return table_.size();
}

}  // namespace tavo::app
