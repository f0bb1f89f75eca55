/*
 * Logs each event, then passes it as parsed JSON to the shell while one is attached.
 */
#include "app/shell/shell_events.hpp"

#include <boost/json/parse.hpp>

namespace tavo::app::shell {

void ShellAppEvents::emit(std::string_view event, std::string_view json_payload) {
  log_->emit(event, json_payload);
  std::optional<WebShell> shell;
  {
    std::lock_guard l(lock_);
    // Copied so that parsing and sending run without the lock.
    shell = shell_;
  }
  if (!shell) return;
  boost::system::error_code ec;
  const boost::json::value payload = boost::json::parse(json_payload, ec);
  if (!ec) shell->emit(event, payload);
}

void ShellAppEvents::detach_shell() {
  std::lock_guard l(lock_);
  shell_.reset();
}

}  // namespace tavo::app::shell
