#pragma once
// Two small owners of the program's MCP side, held by the application state: the gateway
// switch (whether the loopback gateway hands requests to the engine; it mirrors the local
// MCP policy's "gateway_enabled" and starts off, like the policy), shared with the gateway
// the state starts; and the one-time PINs a standard-input bridge receives for a device
// through an inherited descriptor, which the next connect of that device takes. A PIN a
// bridge hands the running program is lent to that bridge's own calls only: the gateway
// lends it for the one request that carried it, to the connects that request makes, and
// takes back what none of them took. Any thread may call these.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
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
  /// A PIN lent to one caller's connects. When the loan ends a PIN none of them took is
  /// wiped, and taken() says whether one did.
  class Loan {
   public:
    Loan() = default;
    Loan(Loan&& other) noexcept;
    Loan& operator=(Loan&& other) noexcept;
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    ~Loan();
    /// Whether a connect of the caller has taken the PIN.
    bool taken() const;

   private:
    friend class McpOneTimePins;
    Loan(McpOneTimePins* pins, std::uint64_t id) : pins_(pins), id_(id) {}
    McpOneTimePins* pins_ = nullptr;
    std::uint64_t id_ = 0;
  };

  McpOneTimePins() = default;
  McpOneTimePins(const McpOneTimePins&) = delete;
  McpOneTimePins& operator=(const McpOneTimePins&) = delete;
  /// The PINs no connect took are wiped.
  ~McpOneTimePins();

  /// Keeps `pin` for the next connect of `host_id`, replacing an earlier one kept so (not a
  /// lent one). Never stored.
  void add(std::string host_id, std::string pin);
  /// Lends `pin` for `host_id` to the connects for which `is_caller` answers true (asked
  /// on the connect's own thread, under this store's lock: it must be quick and take no
  /// lock), while the loan lasts. The store must outlive the loan.
  Loan lend(std::string host_id, std::string pin, std::function<bool()> is_caller);
  /// Takes the PIN kept for exactly `host_id` (byte for byte), if any, or one lent for it to
  /// this caller; a second take finds none.
  std::optional<std::string> take(std::string_view host_id);
  /// Takes every PIN kept (none lent), with its host id (to hand them on); the caller
  /// wipes them.
  std::vector<std::pair<std::string, std::string>> take_all();

 private:
  struct Entry {
    std::string host_id;
    std::string pin;
    std::function<bool()> is_caller;  // none: kept for any connect
    std::uint64_t loan = 0;           // 0: kept, not lent
  };
  // Ends loan `id`: wipes its PIN when still there.
  void end_loan(std::uint64_t id);
  bool loan_taken(std::uint64_t id);

  std::mutex lock_;
  std::vector<Entry> entries_;
  std::uint64_t next_loan_ = 1;
};

}  // namespace tavo::app
