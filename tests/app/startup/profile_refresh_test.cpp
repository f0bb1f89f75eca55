// The program's start-up asks the account's cloud for the network profile in the
// background: against Python's HTTP server standing in for the cloud API.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/startup/setup_services.hpp"
#include "app/state/app_events.hpp"
#include "base/runtime.hpp"
#include "diag/diag_log.hpp"
#include "remote/net_profile/profile_store.hpp"
#include "support/child_process.hpp"
#include "support/peer_program.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::startup::profile_refresh_test {
namespace {

using namespace std::chrono_literals;

class NoEvents final : public AppEvents {
 public:
  void emit(std::string_view, std::string_view) override {}
};

// Python's profile server on a loopback port, a runtime, and the profile in force before
// (put back after each test).
class StartupProfileRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string python = test::find_program("python3");
    ASSERT_FALSE(python.empty());
    server_.emplace(std::vector<std::string>{python, test::source_dir() + "/tests/remote/cloud/profile_server.py"});
    const auto port = server_->read_line(10s);
    ASSERT_TRUE(port);
    base_ = "http://127.0.0.1:" + *port;
    auto runtime = Runtime::create(2);
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
  }
  void TearDown() override { remote::net_profile::apply_network_profile(before_, true); }

  const remote::net_profile::DynamicNetworkProfile before_ = remote::net_profile::active_network_profile();
  std::optional<test::ChildProcess> server_;
  std::string base_;
  std::unique_ptr<Runtime> runtime_;
  test::TempDir dir_{"tavo-startup-profile"};
};

TEST_F(StartupProfileRefresh, TheAccountsCloudProfileComesIntoForceWithoutTheStartWaiting) {
  {
    ProgramSetupServices services(*runtime_, std::make_shared<NoEvents>(), dir_.path());
    services.spawn_network_profile_refresh("");  // nothing to ask: no request, no change
    services.spawn_network_profile_refresh(base_ + "/ok");
    for (int i = 0; i < 500 && remote::net_profile::active_network_profile().profile_label != "cloud"; ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }
  const auto now = remote::net_profile::active_network_profile();
  EXPECT_EQ(now.profile_label, "cloud");
  EXPECT_EQ(now.lan_default_fps, 42u);
}

TEST_F(StartupProfileRefresh, ARefreshThatFailsKeepsTheProfileAndSaysWhyInTheDiagnosticLog) {
  diag::init_diagnostic_logger("tavo-test", "0.0.0", dir_.path() / "diag");
  const auto log = [&] { return test::slurp(dir_.path() / "diag" / "diagnostics" / "tavo-diag.log"); };
  const std::string said = "[app.network_profile] network profile refresh failed: network profile HTTP 404";
  {
    ProgramSetupServices services(*runtime_, std::make_shared<NoEvents>(), dir_.path());
    services.spawn_network_profile_refresh(base_ + "/missing");
    for (int i = 0; i < 500 && log().find(said) == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(log().find(said), std::string::npos) << log();
  EXPECT_EQ(remote::net_profile::active_network_profile().profile_label, before_.profile_label);
}

}  // namespace
}  // namespace tavo::app::startup::profile_refresh_test
