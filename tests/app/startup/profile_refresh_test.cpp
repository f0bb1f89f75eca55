// The program's start-up asks the account's cloud for the network profile in the
// background: against Python's HTTP server standing in for the cloud API.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "app/startup/app_events.hpp"
#include "app/startup/setup_services.hpp"
#include "base/runtime.hpp"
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

TEST(StartupProfileRefresh, TheAccountsCloudProfileComesIntoForceWithoutTheStartWaiting) {
  const std::string python = test::find_program("python3");
  ASSERT_FALSE(python.empty());
  test::ChildProcess server({python, test::source_dir() + "/tests/remote/cloud/profile_server.py"});
  const auto port = server.read_line(10s);
  ASSERT_TRUE(port);
  const auto before = remote::net_profile::active_network_profile();

  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime);
  test::TempDir dir("tavo-startup-profile");
  {
    ProgramSetupServices services(**runtime, std::make_shared<NoEvents>(), dir.path());
    services.spawn_network_profile_refresh("");  // nothing to ask: no request, no change
    services.spawn_network_profile_refresh("http://127.0.0.1:" + *port + "/ok");
    for (int i = 0; i < 500 && remote::net_profile::active_network_profile().profile_label != "cloud"; ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }
  const auto now = remote::net_profile::active_network_profile();
  EXPECT_EQ(now.profile_label, "cloud");
  EXPECT_EQ(now.lan_default_fps, 42u);
  remote::net_profile::apply_network_profile(before, true);
}

}  // namespace
}  // namespace tavo::app::startup::profile_refresh_test
