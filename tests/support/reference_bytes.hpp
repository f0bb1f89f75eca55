#pragma once
// What the transfer tests send and check: patterned payloads, and the SHA-256 of a file as
// sha256sum prints it (the reference digest of the transfers).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/child_process.hpp"

namespace tavo::test {

/// The SHA-256 of a file as sha256sum prints it.
inline std::string sha256sum_of(const std::filesystem::path& p) {
  auto out = run_program({"/usr/bin/sha256sum", p.string()}, std::chrono::seconds(60));
  return out && out->exit_code == 0 && out->out.size() >= 64 ? out->out.substr(0, 64) : "sha256sum failed";
}

/// `size` bytes of a pattern that `seed` picks (never a run of one byte).
inline std::string patterned_bytes(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace tavo::test
