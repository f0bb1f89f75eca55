#include "proto/records/targets.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace tavo::proto::records {

namespace {

std::string normalized_command(std::string_view text) {
  std::string_view t = trim_white_space(text);
  while (!t.empty() && t.front() == '-') t.remove_prefix(1);
  std::string out(t);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool names_shell(std::string_view command, std::string_view shell) {
  const std::string f = normalized_command(command);
  const std::string s = normalized_command(shell);
  return f == s || f.ends_with("/" + s) || f.ends_with("\\" + s + ".exe") || f == s + ".exe";
}

}  // namespace

TerminalActivity terminal_activity(bool exited, const std::optional<std::string>& probed_foreground,
                                   std::string_view shell) {
  if (exited) return {kTerminalExited, std::string(shell)};
  std::string foreground = probed_foreground ? *probed_foreground : std::string(shell);
  const bool idle = foreground.empty() || names_shell(foreground, shell);
  return {idle ? kTerminalIdleShell : kTerminalRunningTask, std::move(foreground)};
}

std::uint8_t attached_viewer_count(std::size_t connections) {
  return static_cast<std::uint8_t>(std::min<std::size_t>(connections, 255));
}

}  // namespace tavo::proto::records
