#pragma once
// The program's events with the web shell in place: each event goes to every open page and,
// as before the shell existed, to the program's log.

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "app/shell/web_shell.hpp"
#include "app/state/app_events.hpp"

namespace tavo::app::shell {

class ShellAppEvents final : public AppEvents {
 public:
  ShellAppEvents(std::shared_ptr<AppEvents> log, WebShell shell)
      : log_(std::move(log)), shell_(std::move(shell)) {}
  /// A payload that is not one JSON value reaches the log only.
  void emit(std::string_view event, std::string_view json_payload) override;
  /// Lets the shell go before the runtime that serves it ends; events reach the log only
  /// from here on. Holders of this sink (process-wide notifiers among them) may outlive it.
  void detach_shell();

 private:
  std::shared_ptr<AppEvents> log_;
  std::mutex lock_;
  std::optional<WebShell> shell_;
};

}  // namespace tavo::app::shell
