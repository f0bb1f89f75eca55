#pragma once
// Small builders shared by the input-model tests.

#include <cstdint>
#include <string>

#include "core/input.hpp"

namespace tavo::core::core_test {

inline InputDomainEvent tap(std::uint32_t slot, float x, float y, bool pressed) {
  return {Tap{slot, x, y, pressed}};
}

/// The error text of a result, or "" when it succeeded.
inline std::string error_text(const auto& result) { return result ? std::string() : result.error().text(); }

/// The error text of a result, or "(no error)".
inline std::string error_of(const auto& result) {
  return result ? std::string("(no error)") : result.error().text();
}

}  // namespace tavo::core::core_test
