#pragma once
// Encoded access units as the browser scripts read them: per unit a 4-byte little-endian
// length, then its Annex-B bytes.

#include <filesystem>
#include <fstream>
#include <vector>

#include "remote/video/encoder.hpp"

namespace tavo::remote::video::testing {

inline void write_units_file(const std::filesystem::path& path, const std::vector<EncodedUnit>& units) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& unit : units) {
    const auto n = static_cast<std::uint32_t>(unit.bytes.size());
    const char length[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                            static_cast<char>(n >> 24)};
    out.write(length, 4);
    out.write(reinterpret_cast<const char*>(unit.bytes.data()), n);
  }
}

}  // namespace tavo::remote::video::testing
