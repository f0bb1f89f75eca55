#pragma once
// Code points that value descriptions in read errors write as \u{..}.

#include <cstddef>
#include <cstdint>

namespace tavo::json {

struct CodePointRange {
  std::uint32_t first;
  std::uint32_t last;
};

/// Sorted, disjoint ranges (generated).
extern const CodePointRange kEscapedCodePoints[];
extern const std::size_t kEscapedCodePointCount;

}  // namespace tavo::json
