#include "app/shell/launch_address.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "app/base/program_path.hpp"
#include "base/atomic_file.hpp"
#include "base/utf8.hpp"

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

// The byte length of the character at `text[pos]`, or 0 when no well-formed one starts there.
std::size_t utf8_char_at(std::string_view text, std::size_t pos) {
  for (std::size_t n = 1; n <= 4 && pos + n <= text.size(); ++n) {
    if (is_valid_utf8(text.substr(pos, n))) return n;
  }
  return 0;
}

// A word as a POSIX shell reads it back, byte for byte: bare when it holds only characters
// no shell treats specially, else in single quotes (a quote inside closes, escapes and
// reopens). Bytes that are not UTF-8 and control characters but the line feed (which
// stands in quotes as it is) could not be shown on the page or pasted as they are: they
// are written as octal escapes, "$(printf '\351')", which dash and bash alike give back
// exactly (dash reads no $'...'). No such run ends in a line feed, the one byte a
// command substitution would drop.
std::string shell_word(std::string_view word) {
  const bool bare = !word.empty() && std::ranges::all_of(word, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_/.,:@%+=-").find(c) != std::string_view::npos;
  });
  if (bare) return std::string(word);
  enum class Run { none, quoted, escaped } run = Run::none;
  std::string out;
  const auto enter = [&](Run next) {
    if (run == next) return;
    if (run == Run::quoted) out += '\'';
    if (run == Run::escaped) out += "')\"";
    if (next == Run::quoted) out += '\'';
    if (next == Run::escaped) out += "\"$(printf '";
    run = next;
  };
  if (word.empty()) enter(Run::quoted);
  for (std::size_t i = 0; i < word.size();) {
    const std::size_t n = utf8_char_at(word, i);
    const std::string_view c = word.substr(i, std::max<std::size_t>(n, 1));
    if (n == 0 || (c != "\n" && first_control_character(c))) {
      enter(Run::escaped);
      for (const char b : c) {
        const auto v = static_cast<unsigned char>(b);
        out += {'\\', static_cast<char>('0' + (v >> 6)), static_cast<char>('0' + ((v >> 3) & 7)),
                static_cast<char>('0' + (v & 7))};
      }
    } else {
      enter(Run::quoted);
      if (c == "'") out += "'\\''";
      else out += c;
    }
    i += c.size();
  }
  enter(Run::none);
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

std::string new_address_command(const std::optional<std::filesystem::path>& program,
                                const std::optional<std::filesystem::path>& chosen_data_dir) {
  std::string out;
  if (chosen_data_dir) out = "TAVO_REMOTE_DATA_DIR=" + shell_word(chosen_data_dir->native()) + " ";
  out += program ? shell_word(program->native()) : std::string("tavo-remote");
  return out;
}

std::string new_address_command_of_this_run(const std::filesystem::path& data_dir) {
  const char* chosen = std::getenv("TAVO_REMOTE_DATA_DIR");
  std::optional<std::filesystem::path> dir;
  if (chosen != nullptr && *chosen != '\0') {
    std::error_code ec;
    dir = std::filesystem::absolute(data_dir, ec);
    if (ec) dir = data_dir;
  }
  return new_address_command(running_program_path(), dir);
}

void remove_launch_page(const std::filesystem::path& data_dir) noexcept {
  const auto page = data_dir / kLaunchPageFile;
  ::unlink(page.c_str());
}

}  // namespace tavo::app::shell
