#include "app/mcp/gateway_switch.hpp"

#include <utility>

#include "remote/e2ee/zeroize.hpp"
#include "remote/vault/mcp_policy.hpp"

namespace tavo::app {

void McpGatewaySwitch::set(bool enabled) {
  enabled_.store(enabled, std::memory_order_release);
  policy_loaded_.store(true, std::memory_order_release);
}

void McpGatewaySwitch::sync_from_disk(const std::filesystem::path& data_dir) {
  set(remote::vault::load_mcp_local_policy(data_dir).gateway_enabled);
}

void McpGatewaySwitch::load_policy_once(const std::filesystem::path& data_dir) {
  if (policy_loaded()) return;
  sync_from_disk(data_dir);
}

McpOneTimePins::~McpOneTimePins() {
  for (auto& [host_id, pin] : pins_) remote::e2ee::zeroize_string(pin);
}

void McpOneTimePins::add(std::string host_id, std::string pin) {
  std::string replaced;
  {
    std::lock_guard guard(lock_);
    auto& slot = pins_[std::move(host_id)];
    replaced = std::exchange(slot, std::move(pin));
  }
  remote::e2ee::zeroize_string(replaced);
}

std::optional<std::string> McpOneTimePins::take(std::string_view host_id) {
  std::lock_guard guard(lock_);
  const auto found = pins_.find(host_id);
  if (found == pins_.end()) return std::nullopt;
  std::string pin = std::move(found->second);
  pins_.erase(found);
  return pin;
}

std::vector<std::pair<std::string, std::string>> McpOneTimePins::take_all() {
  std::lock_guard guard(lock_);
  std::vector<std::pair<std::string, std::string>> all;
  for (auto& [host_id, pin] : pins_) all.emplace_back(host_id, std::move(pin));
  pins_.clear();
  return all;
}

}  // namespace tavo::app
