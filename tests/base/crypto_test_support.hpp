#pragma once
// Byte helpers shared by the crypto tests: published vectors are written as hex.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"

namespace tavo::crypto_test {

inline std::vector<std::uint8_t> unhex(std::string_view text) {
  auto bytes = hex_decode(text);
  if (!bytes) ADD_FAILURE() << "bad hex in a test vector: " << bytes.error();
  return bytes.value_or(std::vector<std::uint8_t>{});
}

inline std::span<const std::uint8_t> ascii(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::vector<std::uint8_t> repeat(std::uint8_t byte, std::size_t n) {
  return std::vector<std::uint8_t>(n, byte);
}

/// first, first + 1, ..., n bytes counting up (the RFC vectors' 0x00 0x01 ... inputs).
inline std::vector<std::uint8_t> counting(std::uint8_t first, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

}  // namespace tavo::crypto_test
