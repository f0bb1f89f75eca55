// The shell the host talks to (see host_shell_slot.hpp).
#include "app/agent_host/host_shell_slot.hpp"

#include <mutex>
#include <utility>

namespace tavo::app {

void HostShellSlot::attach(std::shared_ptr<HostShell> shell) {
  std::unique_lock lock(mu_);
  std::swap(shell_, shell);
  lock.unlock();
  // `shell` now holds the one replaced, released here after the lock.
}

std::shared_ptr<HostShell> HostShellSlot::current() const {
  std::shared_lock lock(mu_);
  return shell_;
}

bool HostShellSlot::emit(std::string_view event, std::string payload_json) {
  const std::shared_ptr<HostShell> shell = current();
  if (!shell) return false;
  shell->emit(event, std::move(payload_json));
  return true;
}

bool HostShellSlot::run_after(std::uint64_t delay_ms, std::function<void()> work) {
  const std::shared_ptr<HostShell> shell = current();
  if (!shell) return false;
  shell->run_after(delay_ms, [host = host_(), work = std::move(work)] {
    if (auto alive = host.lock()) work();
  });
  return true;
}

}  // namespace tavo::app
