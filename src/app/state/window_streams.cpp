#include "app/state/window_streams.hpp"

#include <utility>

namespace tavo::app {

void WindowStreams::record(std::string_view window_label, std::string_view host_id) {
  std::lock_guard guard(mu_);
  by_window_[std::string(window_label)] = std::string(host_id);
}

std::optional<std::string> WindowStreams::clear(std::string_view window_label,
                                                std::optional<std::string_view> expected_host_id) {
  std::lock_guard guard(mu_);
  const auto it = by_window_.find(std::string(window_label));
  if (it == by_window_.end()) return std::nullopt;
  if (expected_host_id && it->second != *expected_host_id) return std::nullopt;
  std::string host = std::move(it->second);
  by_window_.erase(it);
  return host;
}

void WindowStreams::clear_host(std::string_view host_id) {
  std::lock_guard guard(mu_);
  std::erase_if(by_window_, [&](const auto& entry) { return entry.second == host_id; });
}

void WindowStreams::clear_all() {
  std::lock_guard guard(mu_);
  by_window_.clear();
}

std::optional<std::string> WindowStreams::host_of(std::string_view window_label) const {
  std::lock_guard guard(mu_);
  const auto it = by_window_.find(std::string(window_label));
  if (it == by_window_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> WindowStreams::all() const {
  std::lock_guard guard(mu_);
  return by_window_;
}

}  // namespace tavo::app
