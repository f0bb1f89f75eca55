#include "remote/pty/linux_host.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "base/utf8.hpp"

namespace tavo::remote::pty {
namespace {

constexpr std::size_t kProcReadLimit = 4096;

bool runnable(const std::string& path) {
  struct stat st{};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 &&
         S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

/// The start of a small /proc file; nothing when it cannot be read.
std::optional<std::string> read_proc(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kProcReadLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

struct PasswdEntry {
  std::string shell;
  std::string home;
};

std::optional<PasswdEntry> own_passwd_entry() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return PasswdEntry{pw.pw_shell != nullptr ? pw.pw_shell : "", pw.pw_dir != nullptr ? pw.pw_dir : ""};
}

}  // namespace

std::vector<std::string> linux_available_shells() {
  std::vector<std::string> shells;
  std::ifstream in("/etc/shells");
  std::string line;
  while (shells.size() < 64 && std::getline(in, line)) {
    const std::string_view t = trim_white_space(line);
    if (t.empty() || t.front() == '#') continue;
    std::string path(t);
    if (runnable(path) && std::find(shells.begin(), shells.end(), path) == shells.end())
      shells.push_back(std::move(path));
  }
  return shells;
}

std::string linux_default_shell() {
  if (const char* s = std::getenv("SHELL"); s != nullptr && runnable(s)) return s;
  if (auto pw = own_passwd_entry(); pw && runnable(pw->shell)) return pw->shell;
  return "/bin/sh";
}

std::string linux_home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (auto pw = own_passwd_entry(); pw && !pw->home.empty()) return pw->home;
  return "/";
}

int foreground_group_from_stat(std::string_view stat_text) {
  // The command name in parentheses may hold anything: fields start after the last ')'.
  const std::size_t close = stat_text.rfind(')');
  if (close == std::string_view::npos) return 0;
  std::string_view rest = stat_text.substr(close + 1);
  // state ppid pgrp session tty_nr tpgid
  for (int field = 0; field < 6; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = rest.find(' ');
    const std::string_view word = rest.substr(0, end);
    if (field == 5) {
      int value = 0;
      const auto r = std::from_chars(word.data(), word.data() + word.size(), value);
      return r.ec == std::errc() && r.ptr == word.data() + word.size() ? value : 0;
    }
    if (end == std::string_view::npos) return 0;
    rest.remove_prefix(end);
  }
  return 0;
}

std::string linux_foreground_cmd(std::uint32_t pid, std::string_view fallback) {
  const auto stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::string(fallback);
  const int group = foreground_group_from_stat(*stat);
  if (group <= 0 || static_cast<std::uint32_t>(group) == pid) return std::string(fallback);
  if (auto cmdline = read_proc("/proc/" + std::to_string(group) + "/cmdline")) {
    const std::string first = to_utf8_lossy(cmdline->substr(0, cmdline->find('\0')));
    if (!first.empty()) return first;
  }
  if (auto comm = read_proc("/proc/" + std::to_string(group) + "/comm")) {
    const std::string name(trim_white_space(to_utf8_lossy(*comm)));
    if (!name.empty()) return name;
  }
  return std::string(fallback);
}

}  // namespace tavo::remote::pty
