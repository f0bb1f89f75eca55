#pragma once
// Process-wide flags of a run started only to show a crash report. Set once, before the
// runtime starts, and never cleared; the crash-report commands read them from any thread.

#include <optional>
#include <string>

namespace tavo::app {

/// Remembers `file` as the crash record to show (a value set earlier stays), then sets the
/// crash-dialog mode and the quit flag.
void enter_crash_dialog_mode(std::string file);

bool is_crash_dialog_mode();
/// The crash record given on the command line, or none.
std::optional<std::string> explicit_crash_dialog_file();

/// The application is quitting (set with the crash-dialog mode, and again when the
/// crash report is dismissed in that mode).
bool allow_app_exit();
void set_allow_app_exit();

}  // namespace tavo::app
