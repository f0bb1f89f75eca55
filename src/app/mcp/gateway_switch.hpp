#pragma once
// Two small owners of the program's MCP side, held by the application state: the gateway
// switch (whether the loopback gateway hands requests to the engine; it mirrors the local
// MCP policy's "gateway_enabled" and starts off, like the policy), shared with the gateway
// the state starts; and the one-time PINs a standard-input bridge receives for a device
// through an inherited descriptor, which the next connect of that device takes. Any
// thread may call these.

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo::app {

class McpGatewaySwitch {
 public:
  /// Off and not loaded, until the policy or a command says otherwise.
  McpGatewaySwitch() = default;
  McpGatewaySwitch(const McpGatewaySwitch&) = delete;
  McpGatewaySwitch& operator=(const McpGatewaySwitch&) = delete;

  /// The switch: off until the policy says otherwise.
  bool enabled() const { return enabled_.load(std::memory_order_acquire); }
  /// Whether the switch was filled from the policy (or set).
  bool policy_loaded() const { return policy_loaded_.load(std::memory_order_acquire); }
  /// Sets the switch and marks it loaded, in force for the gateway's next request.
  void set(bool enabled);
  /// Takes the switch from the local policy of `data_dir`.
  void sync_from_disk(const std::filesystem::path& data_dir);
  /// The same, unless the switch was loaded already.
  void load_policy_once(const std::filesystem::path& data_dir);

 private:
  std::atomic<bool> enabled_{false};
  std::atomic<bool> policy_loaded_{false};
};

class McpOneTimePins {
 public:
  McpOneTimePins() = default;
  McpOneTimePins(const McpOneTimePins&) = delete;
  McpOneTimePins& operator=(const McpOneTimePins&) = delete;
  /// The PINs no connect took are wiped.
  ~McpOneTimePins();

  /// Keeps `pin` for the next connect of `host_id`, replacing an earlier one. Never stored.
  void add(std::string host_id, std::string pin);
  /// Takes the PIN kept for exactly `host_id` (byte for byte), if any; a second take finds
  /// none.
  std::optional<std::string> take(std::string_view host_id);
  /// Takes every PIN kept, with its host id (to hand them on); the caller wipes them.
  std::vector<std::pair<std::string, std::string>> take_all();

 private:
  std::mutex lock_;
  std::map<std::string, std::string, std::less<>> pins_;
};

}  // namespace tavo::app
