#pragma once
// Test doubles of the MCP engine's surroundings: a backend host over a data directory with
// no devices, and a tool executor that answers from a script and can hold calls at a gate
// until the test opens it.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/use_nothrow.hpp"
#include "remote/mcp_core/backend_host.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/mcp_core/executor.hpp"

namespace tavo::test {

class EmptyMcpBackend final : public remote::mcp_core::McpBackendHost {
 public:
  explicit EmptyMcpBackend(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path data_dir() override { return dir_; }
  boost::asio::awaitable<void> refresh_known_devices() override { co_return; }
  std::vector<boost::json::object> list_known_devices() override { return {}; }
  remote::mcp_core::McpClient get_connected_client(std::string_view) override { return nullptr; }
  std::vector<remote::mcp_core::McpClient> list_connected_clients() override { return {}; }
  Result<std::string> open_trusted_ui_panel(std::string_view, std::optional<std::string_view>) override {
    return fail("no panels here");
  }
  boost::asio::awaitable<remote::mcp_core::McpResult<remote::mcp_core::McpClient>> connect_authorized_device(
      std::string host_id) override {
    co_return std::unexpected(remote::mcp_core::McpStructuredError::make(
        "HOST_NOT_CONNECTED", "host '" + host_id + "' is not connected", false, false));
  }
  Result<void> disconnect_device(std::string_view) override { return {}; }

 private:
  std::filesystem::path dir_;
};

/// An engine over `dir` with no devices and the tools not built yet.
inline std::shared_ptr<remote::mcp_core::McpAdapterEngine> engine_without_devices(const std::filesystem::path& dir) {
  return remote::mcp_core::McpAdapterEngine::create(std::make_shared<EmptyMcpBackend>(dir));
}

/// Holds every call that waits on it until `open()`; counts the waiters.
class CallGate {
 public:
  boost::asio::awaitable<void> wait() {
    auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                             boost::asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mu_);
      if (open_) co_return;
      timers_.push_back(timer);  // weak: a dropped call's timer goes with its runtime
      ++waiting_;
      changed_.notify_all();
    }
    co_await timer->async_wait(use_nothrow);
  }
  void open() {
    std::vector<std::weak_ptr<boost::asio::steady_timer>> timers;
    {
      std::lock_guard lock(mu_);
      open_ = true;
      timers.swap(timers_);
    }
    for (auto& weak : timers) {
      if (auto t = weak.lock()) boost::asio::post(t->get_executor(), [t] { t->cancel(); });
    }
  }
  /// Waits (bounded) until `n` calls wait at the gate.
  bool await_waiting(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::weak_ptr<boost::asio::steady_timer>> timers_;
  int waiting_ = 0;
  bool open_ = false;
};

/// A count that tests wait on.
class EventCount {
 public:
  /// Notifies under the lock: a waiter that sees the count may destroy the count at once.
  void bump() {
    std::lock_guard lock(mu_);
    ++n_;
    changed_.notify_all();
  }
  /// Waits (bounded) until the count reaches `n`.
  bool await(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int n_ = 0;
};

/// Answers each tool from `script` (a function of the name and arguments); unscripted
/// names are unknown. Counts the runs per tool; with a gate, every run waits at it first.
class ScriptedExecutor final : public remote::mcp_core::McpToolExecutor {
 public:
  using Script = std::function<remote::mcp_core::McpToolOutcome(const std::string&, const boost::json::value&)>;
  explicit ScriptedExecutor(Script script, std::shared_ptr<CallGate> gate = nullptr)
      : script_(std::move(script)), gate_(std::move(gate)) {}

  boost::asio::awaitable<remote::mcp_core::McpToolOutcome> execute_tool_inner(
      remote::mcp_core::McpAdapterEngine&, std::string name, boost::json::value arguments,
      std::chrono::steady_clock::time_point) override {
    {
      std::lock_guard lock(mu_);
      ++runs_[name];
    }
    if (gate_) co_await gate_->wait();
    co_return script_(name, arguments);
  }
  int runs(const std::string& name) {
    std::lock_guard lock(mu_);
    return runs_[name];
  }

 private:
  Script script_;
  std::shared_ptr<CallGate> gate_;
  std::mutex mu_;
  std::map<std::string, int> runs_;
};

}  // namespace tavo::test
