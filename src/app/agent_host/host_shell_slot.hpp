#pragma once
// HostShellSlot: the application shell the host talks to (events to the front-end, delayed
// work on the application's runtime), attached after the host is built and replaceable.
// The shell is taken under the slot's lock and called after it; delayed work runs only
// while the host it belongs to is alive, so a pending timer never keeps the host alive nor
// reaches it after its end.

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace tavo::app {

/// The application shell as the host sees it: events to the front-end, and delayed work
/// on the application's runtime. Tests attach a recording stand-in.
class HostShell {
 public:
  virtual ~HostShell() = default;
  /// Emits `event` with a JSON payload ("null" for none). Failures are the shell's own.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  /// Runs `work` once after `delay_ms` on the application's runtime.
  virtual void run_after(std::uint64_t delay_ms, std::function<void()> work) = 0;
};

class HostShellSlot {
 public:
  /// `host`: the owner that delayed work needs alive (asked each time work is scheduled).
  explicit HostShellSlot(std::function<std::weak_ptr<const void>()> host) : host_(std::move(host)) {}

  /// Attaches `shell` in place of the one attached before (released after the lock).
  void attach(std::shared_ptr<HostShell> shell);
  /// The shell attached, or null.
  std::shared_ptr<HostShell> current() const;
  /// Emits `event` through the attached shell; false without one.
  bool emit(std::string_view event, std::string payload_json);
  /// Runs `work` after `delay_ms` while the host lives; false without a shell.
  bool run_after(std::uint64_t delay_ms, std::function<void()> work);
  /// Tells the front-end that the host's guard state changed.
  void notify_guard_changed() { emit("agent-host-guard-updated", "null"); }

 private:
  const std::function<std::weak_ptr<const void>()> host_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<HostShell> shell_;
};

}  // namespace tavo::app
