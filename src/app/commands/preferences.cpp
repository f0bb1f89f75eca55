#include "app/commands/preferences.hpp"

#include <boost/json/parse.hpp>

#include <filesystem>
#include <optional>

#include "app/base/crash_dialog_flags.hpp"
#include "app/base/version.hpp"
#include "app/commands/answers.hpp"
#include "app/state/app_events.hpp"
#include "app/state/ui_preferences.hpp"
#include "crash/pending.hpp"
#include "diag/diag_log.hpp"
#include "proto/policy/display_version.hpp"

namespace tavo::app::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPreferencesUpdated = "tavo-ui-preferences-updated";
constexpr std::string_view kCrashDetected = "tavo-crash-detected";

// Events reach the page only once the shell has handed over its event sink.
void emit(const CommandCall& call, std::string_view event, std::string_view payload) {
  if (call.app) call.app->emit(event, payload);
}

boost::json::value report_value(const std::optional<crash::LocalCrashPendingReport>& report) {
  if (!report) return nullptr;
  return boost::json::parse(crash::pending_report_compact_json(*report));
}

std::optional<fs::path> crash_file_named_at_launch() {
  if (auto file = explicit_crash_dialog_file()) return fs::path(std::move(*file));
  return std::nullopt;
}

std::optional<crash::LocalCrashPendingReport> pending_report(const fs::path& data_dir) {
  return crash::load_pending_crash_report(crash_file_named_at_launch(), data_dir,
                                          proto::policy::app_display_version());
}

CommandResult sync_ui_preferences(const CommandCall& call) {
  const auto language = call.args.opt_text(0);
  const auto theme = call.args.opt_text(1);
  TRY(const UiPreferencesView saved, save_ui_preferences(call.owners.data_dir(), language, theme, call.args.opt_bool(2)));
  const std::string payload = write_ui_preferences_json(saved);
  emit(call, kPreferencesUpdated, payload);
  return boost::json::parse(payload);
}

CommandResult record_diagnostic_event(const CommandCall& call) {
  diag::record_diag(diag::DiagLevel::parse_str(call.args.text(0)), call.args.text(1), call.args.text(2));
  return boost::json::value(nullptr);
}

CommandResult record_frontend_fatal_error(const CommandCall& call) {
  const std::string& summary = call.args.text(0);
  const auto backtrace = call.args.opt_text(1);
  diag::record_diag(diag::DiagLevel::error, "webview.fatal", summary);
  const auto report = crash::record_component_crash(call.owners.data_dir(), kAppName, proto::policy::app_display_version(),
                                                    "webview_fatal", "unhandled_frontend_error", summary, backtrace);
  if (report) emit(call, kCrashDetected, crash::pending_report_compact_json(*report));
  return report_value(report);
}

CommandResult get_pending_crash_report(const CommandCall& call) { return report_value(pending_report(call.owners.data_dir())); }

// `relaunchAfter` has no effect here: a run that only shows the report ends, and the
// user starts the application again.
CommandResult dismiss_pending_crash_report(const CommandCall& call) {
  std::optional<fs::path> file = crash_file_named_at_launch();
  if (const auto report = pending_report(call.owners.data_dir()); report && report->pending_file_path)
    file = fs::path(*report->pending_file_path);
  crash::remove_pending_crash_report(call.args.text(0), call.owners.data_dir(), file);
  if (is_crash_dialog_mode()) {
    set_allow_app_exit();
    call.handles->request_quit();
  }
  return boost::json::value(nullptr);
}

CommandResult get_build_flavor_info(const CommandCall&) {
  return record_value(BuildFlavorInfo{
      .app_version = proto::policy::app_display_version(),
      .flavor = "full",
      .application_id = std::string(kApplicationId) + ".full",
      .supports_controller_ui = true,
      .supports_agent_target = true,
      .os_platform = "ios",
      .is_community_build = false,
  });
}

constexpr SyncBodyEntry kPreferenceBodies[] = {
    {"sync_ui_preferences", &sync_ui_preferences},
    {"record_diagnostic_event", &record_diagnostic_event},
    {"record_frontend_fatal_error", &record_frontend_fatal_error},
    {"get_pending_crash_report", &get_pending_crash_report},
    {"dismiss_pending_crash_report", &dismiss_pending_crash_report},
    {"get_build_flavor_info", &get_build_flavor_info},
};

}  // namespace

std::span<const SyncBodyEntry> preference_bodies() { return kPreferenceBodies; }

}  // namespace tavo::app::commands
