// The display, input, clipboard, thumbnail and telemetry commands called as the page
// calls them: curl posting to the real web shell, whose handler runs the bodies on the
// runtime the sessions with our (desktop) local host live on.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/parse.hpp>

#include "../shell/shell_fixture.hpp"
#include "app/commands/answers.hpp"
#include "app/commands/body_registry.hpp"
#include "app/commands/shell_bridge.hpp"
#include "app/shell/app_context.hpp"
#include "live_shell.hpp"
#include "recording_host_fixture.hpp"
#include "support/child_process.hpp"
#include "app/commands/live_shell.hpp"

namespace tavo::app::commands::display_telemetry_shell_test {
namespace {

namespace pm = proto::messages;
using namespace std::chrono_literals;

using Reply = test::ShellReply;

class DisplayTelemetryShellTest : public test::RecordingHostFixture {
 protected:
  DisplayTelemetryShellTest() : RecordingHostFixture("linux") {}

  void start_shell() {
    fixture_ = shell::test::FixtureFrontend::app();
    context_ = shell::generate_application_context(fixture_.frontend());
    shell::WebShellOptions options;
    options.commands = make_shell_command_handler(rt_->executor(), shell_dispatcher_);
    auto shell = shell::start_web_shell(rt_->executor(), context_, options);
    ASSERT_TRUE(shell) << shell.error();
    shell_.emplace(std::move(*shell));
    const auto url = shell_->launch_url();
    ASSERT_TRUE(url);
    const auto r = post("/__tavo/session", R"({"code":")" + url->substr(url->find("#code=") + 6) + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    token_ = std::string(boost::json::parse(r.body).at("token").as_string());
  }
  void TearDown() override {
    if (shell_) shell_->stop();
    shell_.reset();
    RecordingHostFixture::TearDown();
  }

  Reply post(const std::string& path, const std::string& body) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(shell_->port());
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "-X", "POST", "-H", "Origin: " + origin, "-H",
                                  "Content-Type: application/json", "--data-binary", body, "-w", "\n%{http_code}"};
    if (!token_.empty()) argv.insert(argv.end(), {"-H", "X-Tavo-Token: " + token_});
    argv.push_back(origin + path);
    const auto out = test::run_program(std::move(argv), 30s);
    if (!out || out->exit_code != 0) return {0, "curl failed"};
    const auto cut = out->out.rfind('\n');
    return {std::stoi(out->out.substr(cut + 1)), out->out.substr(0, cut)};
  }
  Reply invoke(std::string_view name, std::string_view more) {
    return post("/__tavo/invoke/" + std::string(name), R"({"hostId":"host-under-test",)" + std::string(more) + "}");
  }

  std::shared_ptr<const CommandDispatcher> shell_dispatcher_ =
      std::make_shared<const CommandDispatcher>(handles_, built_sync_bodies(), built_async_bodies());
  shell::test::FixtureFrontend fixture_;
  shell::ApplicationContext context_;
  std::optional<shell::WebShell> shell_;
  std::string token_;
};

TEST_F(DisplayTelemetryShellTest, EachCommandAnswersThroughTheShell) {
  connect_host();
  start_shell();
  host_->answer("list_display_modes", pm::evt::DisplayModes{"primary", {800, 600}, {1024, 768}, {{800, 600, false}}});
  host_->answer("set_display_resolution", pm::evt::ActionOk{"set_display_resolution", "800x600"});
  pm::evt::ThumbnailFrame thumb;
  thumb.png_base64 = "AAAA";
  host_->answer("capture_thumbnail", thumb);
  const std::string desktop_targets =
      boost::json::serialize(record_list_value(state().agent_host->list_targets()));

  struct Case {
    std::string command, more;
    int status;
    std::string body;  // "*" for any
  };
  const Case cases[] = {
      {"set_remote_stream_quality", R"("targetId":"primary","preset":"balanced","maxFps":30)", 200, "null"},
      {"list_remote_display_modes", R"("targetId":"primary")", 200,
       R"({"target_id":"primary","current":[800,600],"original":[1024,768],)"
       R"("modes":[{"width":800,"height":600,"is_native":false}]})"},
      {"set_remote_display_resolution", R"("targetId":"primary","width":800,"height":600)", 200, R"("800x600")"},
      {"create_remote_virtual_display", R"("width":1920,"height":1080)", 400, "*"},
      {"remove_remote_virtual_display", R"("targetId":"virtual-1")", 200, desktop_targets},
      {"send_remote_key_combo", R"("targetId":"primary","combo":"release_all_modifiers")", 200,
       R"("released all modifiers")"},
      {"set_remote_cursor_capture", R"("targetId":"primary","captureCursor":false)", 200, "null"},
      {"release_remote_modifiers", R"("targetId":"primary")", 200, "null"},
      {"set_remote_auto_clipboard", R"("enabled":false)", 200, "null"},
      {"set_remote_clipboard", R"("targetId":"primary","text":"从页面来")", 200, "null"},
      {"get_remote_clipboard", R"("targetId":"primary")", 200, R"("")"},
      {"capture_target_thumbnail", R"("targetId":"primary")", 200, R"("data:image/png;base64,AAAA")"},
      {"get_remote_system_telemetry", R"("targetId":"primary")", 200, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Reply r = invoke(c.command, c.more);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.body != "*") EXPECT_EQ(r.body, c.body);
  }
  EXPECT_NE(invoke("create_remote_virtual_display", R"("width":1920,"height":1080)")
                .body.find("CAPABILITY_UNSUPPORTED: virtual displays are unavailable on this target"),
            std::string::npos);
  EXPECT_TRUE(boost::json::parse(invoke("get_remote_system_telemetry", R"("targetId":"primary")").body)
                  .as_object()
                  .contains("os_name"));
  EXPECT_EQ(host_->params_of("set_clipboard").back(), R"({"target_id":"primary","text":"从页面来","mcp_origin":false})");
}

}  // namespace
}  // namespace tavo::app::commands::display_telemetry_shell_test
