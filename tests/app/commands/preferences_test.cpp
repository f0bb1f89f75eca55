#include "app/commands/preferences.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "app/base/crash_dialog_flags.hpp"
#include "app/commands/body_registry.hpp"
#include "command_test_support.hpp"
#include "app/startup/recording_events.hpp"
#include "app/state/cloud_seams.hpp"
#include "app/state/remote_app_state.hpp"
#include "app/state/ui_preferences.hpp"
#include "crash/pending.hpp"
#include "diag/diag_fixture.hpp"
#include "proto/policy/display_version.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::commands {
namespace {

namespace fs = std::filesystem;

// A state of its own with the dispatcher over it, the page's events recorded and the
// application's quit requests counted. The diagnostic log runs in the state's folder.
class PreferenceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    diag::detail::reset_diag_state_for_testing();
    state = test::isolated_state(dir.path());
    handles->set_state(state);
    handles->set_app(events);
    handles->set_quit_requester([this] { ++quits; });
    diag::init_diagnostic_logger("tavo-remote", "0.1.8.0065", state->data_dir);
  }
  void TearDown() override {
    diag::detail::reset_diag_state_for_testing();
    set_prefer_official_relay_only(false);
  }

  std::string call(std::string_view name, std::string_view payload) {
    return test::call_command(dispatcher, name, payload);
  }

  // The log's lines after its start-up line.
  std::vector<std::string> log_lines() const {
    diag::detail::flush_diagnostic_log_for_testing();
    auto lines = diag::testing::split_lines(test::slurp(state->data_dir / "diagnostics" / "tavo-diag.log"));
    std::erase_if(lines, [](const std::string& l) { return l.empty() || l.find("[app.boot]") != std::string::npos; });
    return lines;
  }

  std::size_t pending_files() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(state->data_dir / "crash_guard", ec))
      n += e.path().filename().string().starts_with("pending_");
    return n;
  }

  diag::testing::FakeClock clock;
  test::TempDir dir{"tavo-prefs"};
  std::shared_ptr<RemoteAppState> state;
  std::shared_ptr<test::RecordingEvents> events = std::make_shared<test::RecordingEvents>();
  int quits = 0;
  std::shared_ptr<CommandHandles> handles = std::make_shared<CommandHandles>();
  CommandDispatcher dispatcher{handles, built_sync_bodies()};
};

TEST_F(PreferenceCommands, SavingPreferencesKeepsWhatIsNotATokenAndTellsThePage) {
  const std::string long_language(33, 'a');
  const std::string longest_language(32, 'b');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"language":"zh-CN","theme":"dark mode!"})",
       R"({"language":"zh-CN","theme":"dark","prefer_official_relay_only":false})"},
      {R"({"language":")" + long_language + R"(","theme":" light_2 "})",
       R"({"language":"en","theme":"light_2","prefer_official_relay_only":false})"},
      {R"({"language":")" + longest_language + R"("})",
       R"({"language":")" + longest_language + R"(","theme":"dark","prefer_official_relay_only":false})"},
      {R"({"language":"","theme":null,"preferOfficialRelayOnly":true})",
       R"({"language":"en","theme":"dark","prefer_official_relay_only":true})"},
  };
  for (const auto& [payload, want] : cases) {
    SCOPED_TRACE(payload);
    save_ui_preferences(state->data_dir, "en", "dark", false);
    const std::size_t before = events->events().size();
    EXPECT_EQ(call("sync_ui_preferences", payload), want);
    // The file holds what the page was told, and the page was told once.
    EXPECT_EQ(write_ui_preferences_json(load_ui_preferences(state->data_dir)), want);
    const auto raised = events->events();
    ASSERT_EQ(raised.size(), before + 1);
    EXPECT_EQ(raised.back(), (test::RecordingEvents::Event{"tavo-ui-preferences-updated", want}));
  }
  // The relay switch also reached the relay selection.
  EXPECT_TRUE(prefer_official_relay_only());
}

TEST_F(PreferenceCommands, PageEventsGoToTheLogAtTheirLevel) {
  const struct {
    std::string_view level;
    std::string_view line_end;
  } cases[] = {
      {"WARNING", "[WARN] [ui.page] first"},
      {"debug", "[INFO] [ui.page] second"},
      {" Fatal ", "[ERROR] [ui.page] third"},
      {"err", "[ERROR] [ui.page] fourth"},
  };
  const char* messages[] = {"first", "second", "third", "fourth"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string payload = R"({"level":")" + std::string(cases[i].level) + R"(","category":"ui.page","message":")" +
                                messages[i] + "\"}";
    EXPECT_EQ(call("record_diagnostic_event", payload), "null");
  }
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], std::string(diag::testing::kStamp) + " " + std::string(cases[i].line_end));
  }
}

TEST_F(PreferenceCommands, AFatalPageErrorBecomesACrashReportThePageCanDismiss) {
  EXPECT_EQ(call("get_pending_crash_report", "{}"), "null");

  const std::string recorded = call("record_frontend_fatal_error", R"({"errorSummary":"TypeError: x is undefined"})");
  ASSERT_NE(recorded, "null");
  const auto report = boost::json::parse(recorded).as_object();
  EXPECT_EQ(report.at("product"), "tavo-remote");
  EXPECT_EQ(report.at("app_version").as_string(), proto::policy::app_display_version());
  EXPECT_EQ(report.at("crash_kind"), "webview_fatal");
  EXPECT_EQ(report.at("signal_or_code"), "unhandled_frontend_error");
  EXPECT_EQ(report.at("error_summary"), "TypeError: x is undefined");
  EXPECT_FALSE(report.contains("backtrace_scrubbed"));
  EXPECT_EQ(events->events(), (std::vector<test::RecordingEvents::Event>{{"tavo-crash-detected", recorded}}));
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{std::string(diag::testing::kStamp) + " [ERROR] [webview.fatal] TypeError: x is undefined"});
  EXPECT_EQ(pending_files(), 1u);

  // The next look finds the same report, now with its file.
  const auto pending = boost::json::parse(call("get_pending_crash_report", "{}")).as_object();
  const std::string id(report.at("report_id").as_string());
  EXPECT_EQ(pending.at("report_id").as_string(), id);
  EXPECT_TRUE(pending.contains("pending_file_path"));

  // A normal run deletes the report and goes on.
  EXPECT_EQ(call("dismiss_pending_crash_report", R"({"reportId":")" + id + R"(","relaunchAfter":true})"), "null");
  EXPECT_EQ(pending_files(), 0u);
  EXPECT_EQ(call("get_pending_crash_report", "{}"), "null");
  EXPECT_EQ(quits, 0);
}

TEST_F(PreferenceCommands, ABacktraceTravelsWithTheReport) {
  const auto report = boost::json::parse(call("record_frontend_fatal_error",
                                              R"j({"errorSummary":"boom","backtrace":"at render (app.js:1:2)"})j"));
  EXPECT_EQ(report.as_object().at("backtrace_scrubbed"), "at render (app.js:1:2)");
}

// A run started only to show a crash report ends once the report is dismissed. The flags
// are the process's own and stay set, so the run is a child of its own.
TEST_F(PreferenceCommands, DismissingInACrashDialogRunEndsTheApplication) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto report = crash::record_component_crash(state->data_dir, "tavo-remote", "0.1.8.0065", "panic", std::nullopt,
                                                    "earlier run", std::nullopt);
  ASSERT_TRUE(report);
  const auto file = crash::load_pending_crash_report(std::nullopt, state->data_dir, "0.1.8.0065")->pending_file_path;
  ASSERT_TRUE(file);
  EXPECT_EXIT(
      {
        enter_crash_dialog_mode(*file);
        // The exit code tells the parent what the child saw: 0 only when the report was
        // gone before the application was asked to quit.
        handles->set_quit_requester([&] { std::_Exit(fs::exists(*file) ? 2 : 0); });
        (void)call("dismiss_pending_crash_report", R"({"reportId":")" + report->report_id + "\"}");
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PreferenceCommands, TheBuildIsTheFullFlavourOfTheIosApplication) {
  EXPECT_EQ(call("get_build_flavor_info", "{}"),
            R"({"app_version":")" + proto::policy::app_display_version() +
                R"(","flavor":"full","application_id":"com.tavovm.remote.full","supports_controller_ui":true,)"
                R"("supports_agent_target":true,"os_platform":"ios","is_community_build":false})");
}

}  // namespace
}  // namespace tavo::app::commands
