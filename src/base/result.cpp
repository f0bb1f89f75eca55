/*
 * Picks out an upper-case code before the first colon: "DISK_FULL: x" gives "DISK_FULL", while
 * "Disk: x" gives an empty view.
 */
#include "base/result.hpp"

namespace tavo {

std::string_view error_code(std::string_view error_text) {
  const auto colon = error_text.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const auto code = error_text.substr(0, colon);
  for (char c : code) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return {};
  }
  return code;
}

}  // namespace tavo
