#include "app/shell/launch_address.hpp"

#include <cstdlib>

namespace tavo::app::shell {

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

Result<std::string> announce_launch_address(WebShell& shell, std::FILE* out) {
  TRY(auto url, shell.launch_url());
  std::fprintf(out, "Open %s\n", url.c_str());
  std::fflush(out);
  if (has_display()) (void)open_with("xdg-open", url);
  return url;
}

}  // namespace tavo::app::shell
