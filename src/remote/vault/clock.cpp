#include "remote/vault/clock.hpp"

#include <atomic>

#include "base/time.hpp"

namespace tavo::remote::vault {
namespace {

std::atomic<VaultClock> g_clock{nullptr};

}  // namespace

std::int64_t vault_now_ms() noexcept {
  const VaultClock clock = g_clock.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : now_epoch_ms();
}

void set_vault_clock(VaultClock clock) noexcept { g_clock.store(clock, std::memory_order_release); }

}  // namespace tavo::remote::vault
