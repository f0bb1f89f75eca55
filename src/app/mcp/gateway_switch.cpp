#include "app/mcp/gateway_switch.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include "remote/e2ee/zeroize.hpp"
#include "remote/vault/mcp_policy.hpp"

namespace tavo::app {
namespace {

std::atomic<bool> gateway_enabled{false};
std::atomic<bool> gateway_policy_loaded{false};

struct PinMap {
  std::mutex lock;
  std::map<std::string, std::string, std::less<>> pins;
};

PinMap& pin_map() {
  static PinMap map;
  return map;
}

}  // namespace

bool mcp_gateway_enabled() { return gateway_enabled.load(std::memory_order_acquire); }
bool mcp_gateway_policy_loaded() { return gateway_policy_loaded.load(std::memory_order_acquire); }

void set_mcp_gateway_enabled_flag(bool enabled) {
  gateway_enabled.store(enabled, std::memory_order_release);
  gateway_policy_loaded.store(true, std::memory_order_release);
}

void sync_mcp_gateway_enabled_from_disk(const std::filesystem::path& data_dir) {
  set_mcp_gateway_enabled_flag(remote::vault::load_mcp_local_policy(data_dir).gateway_enabled);
}

void load_mcp_gateway_policy_once(const std::filesystem::path& data_dir) {
  if (mcp_gateway_policy_loaded()) return;
  sync_mcp_gateway_enabled_from_disk(data_dir);
}

void add_ephemeral_fd_pin(std::string host_id, std::string pin) {
  std::string replaced;
  {
    auto& map = pin_map();
    std::lock_guard guard(map.lock);
    auto& slot = map.pins[std::move(host_id)];
    replaced = std::exchange(slot, std::move(pin));
  }
  remote::e2ee::zeroize_string(replaced);
}

std::optional<std::string> take_ephemeral_fd_pin(std::string_view host_id) {
  auto& map = pin_map();
  std::lock_guard guard(map.lock);
  const auto found = map.pins.find(host_id);
  if (found == map.pins.end()) return std::nullopt;
  std::string pin = std::move(found->second);
  map.pins.erase(found);
  return pin;
}

}  // namespace tavo::app
