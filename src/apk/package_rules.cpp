#include "apk/package_rules.hpp"

namespace tavo::apk {
namespace {

constexpr std::string_view kGameEngineMarkers[] = {
    "libunity.so", "libil2cpp.so", "libue4.so", "libunreal.so", "libcocos2d", "libgodot",
};

constexpr std::string_view kGamePackagePrefixes[] = {
    "com.mihoyo.",    "com.hoyoverse.", "com.tencent.tmgp.", "com.tencent.ig",
    "com.supercell.", "com.netease.",   "com.riotgames.",    "com.mojang.",
    "com.roblox.",    "com.kurogame.",  "com.hypergryph.",   "com.papegames.",
    "com.lilithgame.",
};

}  // namespace

AbiScan scan_zip_abis_and_game_libs(const std::vector<ZipEntryMeta>& entries) {
  AbiScan scan;
  for (const ZipEntryMeta& e : entries) {
    const std::string_view name = e.name;
    if (!name.starts_with("lib/")) continue;
    const std::string_view rest = name.substr(4);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view file = rest.substr(slash + 1);
    if (file.size() < 3 || !name.ends_with(".so")) continue;
    scan.abis.emplace(rest.substr(0, slash));
    if (scan.has_game_engine) continue;
    const std::string lower = ascii_lower(file);
    for (const std::string_view marker : kGameEngineMarkers) {
      if (lower.find(marker) != std::string::npos) {
        scan.has_game_engine = true;
        break;
      }
    }
  }
  return scan;
}

bool is_known_game_package(std::string_view package_name) {
  const std::string lower = ascii_lower(package_name);
  if (lower.find(".game") != std::string::npos) return true;
  for (const std::string_view prefix : kGamePackagePrefixes) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace tavo::apk
