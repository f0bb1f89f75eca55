#pragma once
// A hand-driven vault clock for the tests of the data directory's files.

#include <atomic>
#include <cstdint>

#include "remote/vault/clock.hpp"

namespace tavo::remote::vault::vault_test {

/// Installs a clock that reads `now_ms()` until destroyed; starts at the real time.
class FakeVaultClock {
 public:
  explicit FakeVaultClock(std::int64_t start_ms) {
    value() = start_ms;
    set_vault_clock(+[]() noexcept { return value().load(); });
  }
  ~FakeVaultClock() { set_vault_clock(nullptr); }
  FakeVaultClock(const FakeVaultClock&) = delete;
  FakeVaultClock& operator=(const FakeVaultClock&) = delete;

  void set(std::int64_t ms) { value() = ms; }
  void advance(std::int64_t ms) { value() += ms; }
  std::int64_t now() const { return value().load(); }

 private:
  static std::atomic<std::int64_t>& value() {
    static std::atomic<std::int64_t> v{0};
    return v;
  }
};

}  // namespace tavo::remote::vault::vault_test
