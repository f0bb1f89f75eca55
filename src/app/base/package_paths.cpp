#include "app/base/package_paths.hpp"

#include <sys/stat.h>

#include <string>

#include "base/utf8.hpp"

namespace tavo::app {

bool has_package_suffix(std::string_view path) {
  const std::string lower = ascii_lower(path);
  const std::string_view name(lower);
  return name.ends_with(".apk") || name.ends_with(".apks");
}

bool names_regular_file(std::string_view path) {
  struct stat st{};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace tavo::app
