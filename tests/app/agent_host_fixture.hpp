#pragma once
// A local host of its own for each test: a fresh data directory (security files beside
// the staging folder), a home whose "Documents" is the shared root, a wall clock the test
// moves, and a shell stand-in that records the events the host raises.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/agent_host/local_agent_host.hpp"
#include "base/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tavo::test {

inline std::atomic<std::uint64_t> g_host_clock{1'700'000'000'000};

class RecordingShell : public app::HostShell {
 public:
  struct Event {
    std::string name, payload;
  };
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), std::move(payload_json)});
  }
  void run_after(std::uint64_t delay_ms, std::function<void()> work) override {
    std::lock_guard lock(mu_);
    delayed_.push_back({g_host_clock.load() + delay_ms, std::move(work)});
  }
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t count(std::string_view name) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.name == name ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  /// Runs the delayed work that is due by the test's clock.
  void run_due() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      std::erase_if(delayed_, [&](auto& d) {
        if (d.first > g_host_clock.load()) return false;
        due.push_back(std::move(d.second));
        return true;
      });
    }
    for (auto& fn : due) fn();
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> delayed_;
};

class AgentHostTest : public ::testing::Test {
 protected:
  void SetUp() override { g_host_clock = 1'700'000'000'000; }

  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  std::filesystem::path settings_file() const { return data_dir() / "host_security.json"; }
  std::filesystem::path home() const { return dir_.path() / "home"; }

  app::LocalAgentHostConfig config() const {
    app::LocalAgentHostConfig c;
    c.device_id = "device-1";
    c.device_name = "Test Phone (iOS)";
    c.staging_dir = data_dir() / "staging";
    c.clock = [] { return g_host_clock.load(); };
    c.home = home();
    c.discovery_port = 0;
    return c;
  }

  /// The host, built on first use (write files before).
  app::LocalAgentHostBackend& host() {
    if (!host_) {
      host_ = app::LocalAgentHostBackend::create(config());
      host_->attach_shell(shell_);
    }
    return *host_;
  }
  /// Starts hosting on a loopback port of the system's choosing. The listener and the
  /// discovery responder run on the test's runtime, which ends with the test.
  void start_hosting() {
    if (!rt_) rt_ = std::move(*Runtime::create(2, "agent-host-test"));
    Runtime::Enter enter(rt_.get());
    ASSERT_NE(host().start_lan_listener(0, "127.0.0.1"), 0);
  }
  void advance(std::uint64_t ms) { g_host_clock += ms; }

  void TearDown() override {
    if (host_) host_->stop_lan_listener();
    rt_.reset();
    host_.reset();
  }

  TempDir dir_{"tavo-agent-host"};
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  std::shared_ptr<app::LocalAgentHostBackend> host_;
  std::unique_ptr<Runtime> rt_;
};

}  // namespace tavo::test
