// The setup step against recording neighbours: the order of its steps and what each gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/startup/setup.hpp"
#include "remote/cloud/cloud_client.hpp"

namespace tavo::app::startup::setup_tests {
namespace {

namespace fs = std::filesystem;
using proto::url::RemoteAppLaunchUri;

class RecordingServices : public SetupServices {
 public:
  // What the neighbours answer.
  Result<fs::path> shell_dir = fs::path("/data/shell");
  std::vector<std::string> lan_ips{"192.168.1.20"};
  std::optional<std::string> egress;
  std::optional<std::string> cloud_url;
  std::uint16_t frame_port = 40111;

  // What they were asked, in order.
  std::vector<std::string> calls;

  Result<fs::path> app_data_dir() override {
    calls.push_back("app_data_dir");
    return shell_dir;
  }
  fs::path fallback_data_dir() override {
    calls.push_back("fallback_data_dir");
    return "/data/fallback";
  }
  void configure_audio_session() override { calls.push_back("configure_audio_session"); }
  void clear_active_ui_version() override { calls.push_back("clear_active_ui_version"); }
  std::string display_version() override {
    calls.push_back("display_version");
    return "0.1.8.0065";
  }
  void init_diagnostic_logger(std::string_view app, std::string_view version, const fs::path& dir) override {
    calls.push_back(say("init_diagnostic_logger", app, version, dir.string()));
  }
  std::vector<std::string> detect_local_lan_ips(std::uint16_t port) override {
    calls.push_back("detect_local_lan_ips " + std::to_string(port));
    return lan_ips;
  }
  std::optional<std::string> physical_egress_if_tun_active() override {
    calls.push_back("physical_egress_if_tun_active");
    return egress;
  }
  void record_info(std::string_view target, std::string_view message) override {
    calls.push_back(say("record_info", target, message));
  }
  void init_crash_hooks(std::string_view app, std::string_view version, const fs::path& dir) override {
    calls.push_back(say("init_crash_hooks", app, version, dir.string()));
  }
  void build_state(const fs::path& dir, bool start_mesh_agent) override {
    calls.push_back(say("build_state", dir.string(), start_mesh_agent ? "mesh" : "no-mesh"));
  }
  void fill_mcp_engine() override { calls.push_back("fill_mcp_engine"); }
  void manage_state() override { calls.push_back("manage_state"); }
  std::optional<std::string> account_cloud_url() override {
    calls.push_back("account_cloud_url");
    return cloud_url;
  }
  void spawn_network_profile_refresh(std::string base_url) override {
    calls.push_back("spawn_network_profile_refresh " + base_url);
  }
  std::uint16_t spawn_frame_ws_server() override {
    calls.push_back("spawn_frame_ws_server");
    return frame_port;
  }
  void store_frame_ws_port(std::uint16_t port) override {
    calls.push_back("store_frame_ws_port " + std::to_string(port));
  }
  void set_auth_pending_notifier() override { calls.push_back("set_auth_pending_notifier"); }
  void attach_app_handle_to_agent_host() override { calls.push_back("attach_app_handle_to_agent_host"); }
  void append_pending_package_paths(const std::vector<std::string>& paths) override {
    std::string line = "append_pending_package_paths";
    for (const auto& p : paths) line += " " + p;
    calls.push_back(line);
  }
  void replace_pending_launch_uri(RemoteAppLaunchUri link) override {
    calls.push_back("replace_pending_launch_uri " + link.host);
  }
  void replace_pending_qr_login_uri(std::string link) override {
    calls.push_back("replace_pending_qr_login_uri " + link);
  }
  void spawn_standalone_remote_window(RemoteAppLaunchUri link) override {
    calls.push_back("spawn_standalone_remote_window " + link.host);
  }
  void spawn_mcp_gateway() override { calls.push_back("spawn_mcp_gateway"); }
  void try_auto_restore_agent_hosting() override { calls.push_back("try_auto_restore_agent_hosting"); }
  void spawn_housekeeping_loop() override { calls.push_back("spawn_housekeeping_loop"); }

  bool called(std::string_view name) const {
    return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(name); });
  }
  /// Position of the first call starting with `name` (calls.size() when none).
  std::size_t position(std::string_view name) const {
    return static_cast<std::size_t>(
        std::find_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(name); }) -
        calls.begin());
  }

 private:
  template <class... Parts>
  static std::string say(std::string_view name, const Parts&... parts) {
    std::string line(name);
    ((line += " ", line += parts), ...);
    return line;
  }
};

RemoteAppLaunchUri link_to(std::string host, bool standalone) {
  RemoteAppLaunchUri link;
  link.host = std::move(host);
  link.target = "t1";
  link.package_name = "com.example.app";
  link.standalone = standalone;
  return link;
}

TEST(SetupStep, RunsItsStepsInOrder) {
  RecordingServices s;
  LaunchContext launch;
  launch.package_paths = {"/tmp/a.apk", "/tmp/b.APKS"};
  launch.launch_uri = link_to("host-1", false);
  launch.qr_login_uri = "tavoremote://qrlogin?id=q1&dev=d1";
  run_setup_step(s, launch);
  const std::vector<std::string> want = {
      "app_data_dir",
      "configure_audio_session",
      "clear_active_ui_version",
      "display_version",
      "init_diagnostic_logger tavo-remote 0.1.8.0065 /data/shell",
      "detect_local_lan_ips 17582",
      "physical_egress_if_tun_active",
      R"(record_info net.env flavor=Full lan_ips=["192.168.1.20"] tun_active=false phys_egress=None)",
      "init_crash_hooks tavo-remote 0.1.8.0065 /data/shell",
      "build_state /data/shell mesh",
      "fill_mcp_engine",
      "account_cloud_url",
      "spawn_network_profile_refresh ",  // no cloud is configured: the refresh asks none
      "spawn_frame_ws_server",
      "store_frame_ws_port 40111",
      "set_auth_pending_notifier",
      "attach_app_handle_to_agent_host",
      "append_pending_package_paths /tmp/a.apk /tmp/b.APKS",
      "replace_pending_launch_uri host-1",
      "replace_pending_qr_login_uri tavoremote://qrlogin?id=q1&dev=d1",
      "manage_state",
      "spawn_mcp_gateway",
      "try_auto_restore_agent_hosting",
      "spawn_housekeeping_loop",
  };
  EXPECT_EQ(s.calls, want);
}

TEST(SetupStep, FallsBackToTheVaultDataDirectoryWhenTheShellHasNone) {
  RecordingServices s;
  s.shell_dir = fail("no home directory");
  run_setup_step(s, {});
  EXPECT_EQ(s.position("fallback_data_dir"), s.position("app_data_dir") + 1);
  EXPECT_TRUE(s.called("init_diagnostic_logger tavo-remote 0.1.8.0065 /data/fallback"));
  EXPECT_TRUE(s.called("init_crash_hooks tavo-remote 0.1.8.0065 /data/fallback"));
  EXPECT_TRUE(s.called("build_state /data/fallback mesh"));
}

TEST(SetupStep, LogsTheNetworkEnvironmentInItsExactForm) {
  struct Case {
    std::vector<std::string> ips;
    std::optional<std::string> egress;
    std::string_view message;
  };
  const Case cases[] = {
      {{}, std::nullopt, "flavor=Full lan_ips=[] tun_active=false phys_egress=None"},
      {{"192.168.1.20", "fd00::7"},
       std::nullopt,
       R"(flavor=Full lan_ips=["192.168.1.20", "fd00::7"] tun_active=false phys_egress=None)"},
      {{"10.0.0.3"}, "10.0.0.3%2", R"(flavor=Full lan_ips=["10.0.0.3"] tun_active=true phys_egress=10.0.0.3%2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    RecordingServices s;
    s.lan_ips = c.ips;
    s.egress = c.egress;
    run_setup_step(s, {});
    EXPECT_TRUE(s.called("record_info net.env " + std::string(c.message)));
  }
}

TEST(SetupStep, StoresTheFrameSocketPortEvenWhenItDidNotStart) {
  for (std::uint16_t port : {std::uint16_t{0}, std::uint16_t{45678}}) {
    RecordingServices s;
    s.frame_port = port;
    run_setup_step(s, {});
    EXPECT_EQ(s.position("store_frame_ws_port " + std::to_string(port)), s.position("spawn_frame_ws_server") + 1);
  }
}

TEST(SetupStep, CrashDialogRunManagesTheStateAndStopsThere) {
  RecordingServices s;
  LaunchContext launch;
  launch.crash_dialog = true;
  launch.package_paths = {"/tmp/a.apk"};
  launch.launch_uri = link_to("host-1", true);
  launch.qr_login_uri = "tavoremote://qrlogin?id=q1&dev=d1";
  run_setup_step(s, launch);
  ASSERT_FALSE(s.calls.empty());
  EXPECT_EQ(s.calls.back(), "manage_state");
  EXPECT_EQ(s.position("manage_state"), s.position("build_state") + 1);
  EXPECT_TRUE(s.called("init_diagnostic_logger"));
  EXPECT_TRUE(s.called("init_crash_hooks"));
  EXPECT_TRUE(s.called("record_info net.env"));
  for (std::string_view never : {"account_cloud_url", "spawn_network_profile_refresh", "spawn_frame_ws_server",
                                 "set_auth_pending_notifier", "attach_app_handle_to_agent_host",
                                 "append_pending_package_paths", "replace_pending_launch_uri",
                                 "replace_pending_qr_login_uri", "spawn_standalone_remote_window", "try_auto_restore_agent_hosting",
                                 "fill_mcp_engine", "spawn_mcp_gateway",
                                 "spawn_housekeeping_loop"}) {
    EXPECT_FALSE(s.called(never)) << never;
  }
}

// Whether hosting is remembered and idle is the restore's own decision (tested with the
// agent host commands); a login-window agent does not even ask for it.
TEST(SetupStep, RestoresHostingUnlessALoginWindowAgent) {
  for (const bool loginwindow_agent : {false, true}) {
    SCOPED_TRACE(loginwindow_agent);
    RecordingServices s;
    LaunchContext launch;
    launch.loginwindow_agent = loginwindow_agent;
    run_setup_step(s, launch);
    EXPECT_EQ(s.called("try_auto_restore_agent_hosting"), !loginwindow_agent);
    EXPECT_EQ(s.calls.back(), "spawn_housekeeping_loop");
  }
}

TEST(SetupStep, StoresAPlainLinkAndHandsAStandaloneOneOverOnlyOnceTheStateIsManaged) {
  {
    RecordingServices s;
    LaunchContext launch;
    launch.launch_uri = link_to("plain-host", false);
    run_setup_step(s, launch);
    EXPECT_LT(s.position("replace_pending_launch_uri plain-host"), s.position("manage_state"));
    EXPECT_FALSE(s.called("spawn_standalone_remote_window"));
  }
  {
    RecordingServices s;
    LaunchContext launch;
    launch.launch_uri = link_to("window-host", true);
    run_setup_step(s, launch);
    EXPECT_FALSE(s.called("replace_pending_launch_uri"));
    EXPECT_EQ(s.position("spawn_standalone_remote_window window-host"), s.position("manage_state") + 1);
  }
  {
    RecordingServices s;
    run_setup_step(s, {});
    EXPECT_FALSE(s.called("replace_pending_launch_uri"));
    EXPECT_FALSE(s.called("spawn_standalone_remote_window"));
    EXPECT_FALSE(s.called("append_pending_package_paths"));
  }
}

TEST(SetupStep, ChoosesTheNetworkProfileCloud) {
  struct Case {
    std::optional<std::string> account;
    std::string_view used;
  };
  const auto saved = remote::cloud::cloud_trust_settings();
  remote::cloud::CloudTrustSettings trust;
  trust.official_api_url = "https://api.tavo.example";
  remote::cloud::set_cloud_trust_settings(trust);
  const Case cases[] = {
      {std::nullopt, "https://api.tavo.example"},
      {"", "https://api.tavo.example"},
      {"   ", "https://api.tavo.example"},
      {"\t\n\u3000", "https://api.tavo.example"},  // Unicode white space counts as blank
      {"https://cloud.example.test", "https://cloud.example.test"},
      {"  https://cloud.example.test ", "  https://cloud.example.test "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account.value_or("<absent>"));
    EXPECT_EQ(network_profile_base_url(c.account), c.used);
    RecordingServices s;
    s.cloud_url = c.account;
    run_setup_step(s, {});
    EXPECT_TRUE(s.called("spawn_network_profile_refresh " + std::string(c.used)));
  }
  // Without a trust configuration there is no official cloud to fall back on.
  remote::cloud::set_cloud_trust_settings({});
  EXPECT_EQ(network_profile_base_url(std::nullopt), "");
  EXPECT_EQ(network_profile_base_url("https://cloud.example.test"), "https://cloud.example.test");
  remote::cloud::set_cloud_trust_settings(saved);
}

}  // namespace
}  // namespace tavo::app::startup::setup_tests
