#include "app/state/standalone_windows.hpp"

namespace tavo::app {

void StandaloneWindows::open(std::string_view window_label, std::string_view host_id) {
  std::lock_guard guard(mu_);
  by_window_.insert_or_assign(std::string(window_label), StandaloneWindowBinding{std::string(host_id)});
}

void StandaloneWindows::fill_host(std::string_view window_label, std::string_view host_id) {
  std::lock_guard guard(mu_);
  const auto it = by_window_.find(window_label);
  if (it != by_window_.end() && it->second.host_id.empty()) it->second.host_id = std::string(host_id);
}

std::optional<StandaloneWindowBinding> StandaloneWindows::binding_of(std::string_view window_label) const {
  std::lock_guard guard(mu_);
  const auto it = by_window_.find(window_label);
  if (it == by_window_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, StandaloneWindowBinding> StandaloneWindows::all() const {
  std::lock_guard guard(mu_);
  return {by_window_.begin(), by_window_.end()};
}

void StandaloneWindows::close_all() {
  std::lock_guard guard(mu_);
  by_window_.clear();
}

}  // namespace tavo::app
