#pragma once
// tmux as the reference terminal of the screen tests: a private server on a socket in a
// test folder, and its screens in the form our plain-text rendering gives them.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"

namespace tavo::test {

/// A private tmux server on `socket`; killed at the end.
class TmuxServer {
 public:
  TmuxServer(std::string tmux, std::filesystem::path socket)
      : tmux_(std::move(tmux)), socket_(std::move(socket)) {}
  ~TmuxServer() { run({"kill-server"}); }
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  /// Runs one tmux command: its output, or nothing when it failed or took over 10 s.
  std::optional<std::string> run(std::vector<std::string> args) const {
    std::vector<std::string> argv{tmux_, "-u", "-f", "/dev/null", "-S", socket_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_program(std::move(argv), std::chrono::seconds(10));
    if (!r || r->exit_code != 0) return std::nullopt;
    return r->out;
  }

  /// The pane's screen as text, without its trailing empty lines.
  std::string screen(const std::string& target) const {
    return trimmed_screen(run({"capture-pane", "-p", "-t", target}).value_or(""));
  }

  /// tmux's lines without the trailing empty ones, as the plain-text rendering gives them.
  static std::string trimmed_screen(std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return std::string(text);
  }

 private:
  std::string tmux_;
  std::filesystem::path socket_;
};

}  // namespace tavo::test
