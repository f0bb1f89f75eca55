#pragma once
// An application state of its own whose mesh agents are fakes the test controls: each
// start is recorded with what it announced, and each agent counts its shutdowns. The
// process-wide active lease is cleared around every test.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/state/remote_app_state.hpp"
#include "base/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tavo::test {

class FakeMesh : public app::CloudMeshHandle {
 public:
  bool is_auth_expired() const override { return false; }
  std::optional<app::MeshProfile> latest_profile() const override { return profile; }
  bool is_online() const override { return online; }
  std::optional<std::string> last_error() const override { return error; }
  void shutdown() override { shutdowns.fetch_add(1); }

  std::optional<app::MeshProfile> profile;
  bool online = false;
  std::optional<std::string> error;
  std::atomic<int> shutdowns{0};
};

struct SpawnedAgent {
  std::string cloud_url;
  std::string access_token;
  app::MeshDeviceRegistration registration;
  std::shared_ptr<FakeMesh> mesh;
  std::shared_ptr<app::LocalAgentHostBackend> host;  // the hosting side handed over
};

class MeshAgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    app::RemoteAppStateOptions o;
    o.start_mesh_agent = false;
    o.spawn_cloud_mesh_agent = [this](std::shared_ptr<remote::cloud::CloudCaches>, const std::string& url,
                                      const std::string& token,
                                      app::MeshDeviceRegistration r,
                                      std::shared_ptr<app::LocalAgentHostBackend> host) {
      auto mesh = std::make_shared<FakeMesh>();
      mesh->online = true;
      mesh->error = "relay degraded";
      {
        std::lock_guard guard(lock_);
        spawned_.push_back({url, token, std::move(r), mesh, std::move(host)});
      }
      if (on_spawn_) on_spawn_();
      return std::shared_ptr<app::CloudMeshHandle>(mesh);
    };
    o.adjust_agent_host = [this](app::LocalAgentHostConfig& c) {
      c.home = dir_.path() / "home";
      c.discovery_port = 0;
    };
    state_ = app::RemoteAppState::build(dir_.path() / "data", std::move(o));
  }
  void TearDown() override {
    state_->agent_host->stop_lan_listener();
    state_.reset();
    rt_.reset();
  }

  app::RemoteAppState& state() { return *state_; }
  std::filesystem::path file(std::string_view name) const { return dir_.path() / "data" / name; }

  std::vector<SpawnedAgent> spawned() {
    std::lock_guard guard(lock_);
    return spawned_;
  }

  /// Puts a running agent in the state's slot, as a sign-in before would have.
  std::shared_ptr<FakeMesh> install_agent() {
    auto mesh = std::make_shared<FakeMesh>();
    state_->account.adopt_mesh_agent(mesh);
    return mesh;
  }

  std::shared_ptr<app::CloudMeshHandle> agent_in_slot() {
    return state_->account.mesh_agent();
  }

  void store_account(const app::AccountSessionView& view) {
    state_->account.hold(view);
  }
  app::AccountSessionView stored_account() {
    return state_->account.view();
  }

  /// Hosting on a loopback port of the system's choice (not paused from then on).
  std::uint16_t start_hosting() {
    if (!rt_) {
      auto rt = Runtime::create(2, "mesh-agent-test");
      if (!rt) throw std::runtime_error(rt.error());
      rt_ = std::move(*rt);
    }
    Runtime::Enter enter(rt_.get());
    const std::uint16_t port = state_->agent_host->start_lan_listener(0, "127.0.0.1");
    if (port == 0) throw std::runtime_error("no listener");
    return port;
  }

  /// Runs in every start, after it was recorded (what happens while an agent starts).
  std::function<void()> on_spawn_;
  TempDir dir_{"tavo-mesh-agent"};
  std::shared_ptr<app::RemoteAppState> state_;
  std::unique_ptr<Runtime> rt_;

 private:
  std::mutex lock_;
  std::vector<SpawnedAgent> spawned_;
};

}  // namespace tavo::test
