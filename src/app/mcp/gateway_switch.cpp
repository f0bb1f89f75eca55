#include "app/mcp/gateway_switch.hpp"

#include <algorithm>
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
  for (auto& e : entries_) remote::e2ee::zeroize_string(e.pin);
}

void McpOneTimePins::add(std::string host_id, std::string pin) {
  std::string replaced;
  {
    std::lock_guard guard(lock_);
    const auto kept = std::ranges::find_if(entries_, [&](const Entry& e) { return !e.loan && e.host_id == host_id; });
    if (kept == entries_.end()) {
      entries_.push_back(Entry{std::move(host_id), std::move(pin), {}, 0});
    } else {
      replaced = std::exchange(kept->pin, std::move(pin));
    }
  }
  remote::e2ee::zeroize_string(replaced);
}

McpOneTimePins::Loan McpOneTimePins::lend(std::string host_id, std::string pin, std::function<bool()> is_caller) {
  std::lock_guard guard(lock_);
  const std::uint64_t id = next_loan_++;
  entries_.push_back(Entry{std::move(host_id), std::move(pin), std::move(is_caller), id});
  return Loan(this, id);
}

std::optional<std::string> McpOneTimePins::take(std::string_view host_id) {
  std::lock_guard guard(lock_);
  const auto found = std::ranges::find_if(
      entries_, [&](const Entry& e) { return e.host_id == host_id && (!e.is_caller || e.is_caller()); });
  if (found == entries_.end()) return std::nullopt;
  std::string pin = std::move(found->pin);
  entries_.erase(found);
  return pin;
}

std::vector<std::pair<std::string, std::string>> McpOneTimePins::take_all() {
  std::lock_guard guard(lock_);
  std::vector<std::pair<std::string, std::string>> all;
  for (auto& e : entries_) {
    if (!e.loan) all.emplace_back(std::move(e.host_id), std::move(e.pin));
  }
  std::erase_if(entries_, [](const Entry& e) { return !e.loan; });
  return all;
}

void McpOneTimePins::end_loan(std::uint64_t id) {
  std::string left;
  {
    std::lock_guard guard(lock_);
    const auto found = std::ranges::find_if(entries_, [&](const Entry& e) { return e.loan == id; });
    if (found == entries_.end()) return;
    left = std::move(found->pin);
    entries_.erase(found);
  }
  remote::e2ee::zeroize_string(left);
}

bool McpOneTimePins::loan_taken(std::uint64_t id) {
  std::lock_guard guard(lock_);
  return std::ranges::none_of(entries_, [&](const Entry& e) { return e.loan == id; });
}

McpOneTimePins::Loan::Loan(Loan&& other) noexcept
    : pins_(std::exchange(other.pins_, nullptr)), id_(std::exchange(other.id_, 0)) {}

McpOneTimePins::Loan& McpOneTimePins::Loan::operator=(Loan&& other) noexcept {
  if (this != &other) {
    if (pins_) pins_->end_loan(id_);
    pins_ = std::exchange(other.pins_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

McpOneTimePins::Loan::~Loan() {
  if (pins_) pins_->end_loan(id_);
}

bool McpOneTimePins::Loan::taken() const { return pins_ && pins_->loan_taken(id_); }

}  // namespace tavo::app
