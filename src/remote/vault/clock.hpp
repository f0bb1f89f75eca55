#pragma once
// The wall clock of the vault's files (lock ages, audit times, names of files kept
// aside). Tests replace it to step over ages and expiries without waiting.

#include <cstdint>

namespace tavo::remote::vault {

using VaultClock = std::int64_t (*)() noexcept;

/// Milliseconds since the Unix epoch, from the installed clock (the system's by default).
std::int64_t vault_now_ms() noexcept;

/// Installs `clock` for the whole process; nullptr restores the system clock.
void set_vault_clock(VaultClock clock) noexcept;

}  // namespace tavo::remote::vault
