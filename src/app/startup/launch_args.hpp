#pragma once
// The program's arguments: launch links, package files and the switches of the start-up
// sequence. Unknown arguments are ignored, never errors, so that launchers written for
// other builds of the program can start this one.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/url/launch_uri.hpp"

namespace tavo::app::startup {

/// What the setup step receives from the command line.
struct LaunchContext {
  std::vector<std::string> package_paths;  // existing regular files, in argument order
  std::optional<proto::url::RemoteAppLaunchUri> launch_uri;  // the last one given wins
  std::optional<std::string> qr_login_uri;  // a QR sign-in link; the last one given wins
  bool crash_dialog = false;       // started only to show a crash report
  bool loginwindow_agent = false;  // started as a login-window agent: no hosting resume
};

struct ScannedArgs {
  LaunchContext context;
  std::optional<std::string> crash_dialog_file;  // the last "--crash-dialog" value
  std::optional<std::string> cloud_config_file;  // the last "--cloud-config" value ("" when none followed)
  bool relaunch_pause = false;  // "--ota-relaunch" or "--relaunch-elevated"
  bool print_version = false;   // "--version"
  bool print_help = false;      // "--help"
  bool mcp_bridge = false;      // "--mcp": the standard-input MCP bridge instead of the program
  /// Arguments beginning with "--" that were ignored, in order: unknown options, options
  /// with an appended value ("--minimized=1"), and a value switch with nothing after it.
  std::vector<std::string> ignored_options;
};

/// Scans every argument, the program path included. Switches match whole and
/// case-sensitively; "--launch-uri" and "--crash-dialog" take the following argument when
/// there is one, "--cloud-config" the following one or its "=FILE" part. A failed link clears an earlier one. Package files are tested on disk.
/// A bare QR sign-in link (is_qr_login_link) is kept besides; like any other argument of
/// the scheme that is no launch link, it clears an earlier launch link.
ScannedArgs scan_launch_args(std::span<const std::string> args);

/// The text printed by "--help".
std::string_view launch_args_help();

/// The line (no line end) that tells the user an option was ignored: it names the
/// argument and points at "--help". Unknown arguments stay ignored, never errors; the line
/// only makes a mistyped option visible.
std::string ignored_option_notice(std::string_view arg);

}  // namespace tavo::app::startup
