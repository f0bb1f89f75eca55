#pragma once
// What the file names of a package tell: the native ABIs it ships code for, whether it
// carries a game engine, and whether its package name belongs to a known game publisher.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apk/zip.hpp"

namespace tavo::apk {

struct AbiScan {
  std::set<std::string> abis;  // folder names under "lib/", as written, ascending by bytes
  bool has_game_engine = false;
};

/// The ABI folders of the native libraries ("lib/<abi>/<file>.so") among `entries`, and
/// whether one of those libraries is a known game engine.
AbiScan scan_zip_abis_and_game_libs(const std::vector<ZipEntryMeta>& entries);

/// Whether `package_name` belongs to a known game publisher or contains ".game".
bool is_known_game_package(std::string_view package_name);

}  // namespace tavo::apk
