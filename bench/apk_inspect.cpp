// Inspects one package file and prints what it found: the whole-process side of the
// package-inspection benchmark (compared with `aapt dump badging` on the same file).
#include <cstdio>

#include "apk/inspect.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PACKAGE\n", argv[0]);
    return 2;
  }
  const auto pkg = tavo::apk::inspect_package_file(argv[1]);
  if (!pkg) {
    std::fprintf(stderr, "%s\n", pkg.error().text().c_str());
    return 1;
  }
  std::printf("package: %s\nversion: %u %s\nlabel: %s (%zu languages)\nsha256: %s\n",
              pkg->package_name.c_str(), pkg->version_code, pkg->version_name.c_str(),
              pkg->app_label.c_str(), pkg->localized_labels.size(), pkg->sha256.c_str());
  std::printf("abis:");
  for (const auto& abi : pkg->native_abis) std::printf(" %s", abi.c_str());
  std::printf("\npermissions: %zu\nicon: %zu bytes %s\ngame: %d orientation: %s\n",
              pkg->permissions.size(), pkg->icon_bytes ? pkg->icon_bytes->size() : 0,
              pkg->icon_mime.value_or("-").c_str(), pkg->is_game,
              pkg->recommended_orientation.c_str());
  return 0;
}
