#include "app/shell/launch_address.hpp"

#include <unistd.h>

#include <cstdlib>

#include "base/atomic_file.hpp"

namespace tavo::app::shell {
namespace {

// The address goes into an attribute and a text: every character that could end either.
std::string html_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

std::string launch_page_html(std::string_view address) {
  const std::string a = html_escaped(address);
  // No script: a refresh moves on at once. No referrer: the address never travels on.
  return "<!doctype html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + a + "\">\n"
         "<title>TaVo Remote</title>\n</head>\n<body>\n"
         "<p>Opening TaVo Remote... If nothing happens, <a href=\"" + a + "\">open it here</a>.</p>\n"
         "</body>\n</html>\n";
}

Result<std::filesystem::path> write_launch_page(const std::filesystem::path& data_dir, std::string_view address) {
  auto page = data_dir / kLaunchPageFile;
  TRY_VOID(write_file_atomic(page, launch_page_html(address), {.owner_only = true}));
  return page;
}

Result<std::string> announce_launch_address(WebShell& shell, std::FILE* out, const std::filesystem::path& data_dir) {
  TRY(auto url, shell.launch_url());
  std::fprintf(out, "Open %s\n", url.c_str());
  std::fflush(out);
  if (has_display()) {
    if (auto page = write_launch_page(data_dir, url)) (void)open_with("xdg-open", page->string());
  }
  return url;
}

void remove_launch_page(const std::filesystem::path& data_dir) noexcept {
  const auto page = data_dir / kLaunchPageFile;
  ::unlink(page.c_str());
}

}  // namespace tavo::app::shell
