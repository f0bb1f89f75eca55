#include "app/base/package_paths.hpp"
#include "app/startup/launch_args.hpp"

#include "app/base/qr_login_link.hpp"

namespace tavo::app::startup {

namespace {

constexpr std::string_view kLinkScheme = "tavoremote://";
constexpr std::string_view kCloudConfigEq = "--cloud-config=";

}  // namespace

ScannedArgs scan_launch_args(std::span<const std::string> args) {
  ScannedArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg.empty() || arg == "--autostart" || arg == "--minimized") continue;
    if (arg == "--loginwindow-agent") {
      out.context.loginwindow_agent = true;
    } else if (arg == "--ota-relaunch" || arg == "--relaunch-elevated") {
      out.relaunch_pause = true;
    } else if (arg == "--version") {
      out.print_version = true;
    } else if (arg == "--help") {
      out.print_help = true;
    } else if (arg == "--mcp") {
      out.mcp_bridge = true;
    } else if (arg == "--launch-uri" && has_value) {
      out.context.launch_uri = proto::url::RemoteAppLaunchUri::parse(args[++i]);
    } else if (arg == "--crash-dialog" && has_value) {
      out.crash_dialog_file = args[++i];
    } else if (arg == "--cloud-config") {
      // Never ignored when the file is missing: the start must not go on without the
      // trust configuration it was asked to use.
      out.cloud_config_file = has_value ? args[++i] : std::string();
    } else if (arg.starts_with(kCloudConfigEq)) {
      out.cloud_config_file = arg.substr(kCloudConfigEq.size());
    } else if (arg.starts_with(kLinkScheme)) {
      out.context.launch_uri = proto::url::RemoteAppLaunchUri::parse(arg);
      if (is_qr_login_link(arg)) out.context.qr_login_uri = arg;
    } else if (has_package_suffix(arg) && names_regular_file(arg)) {
      out.context.package_paths.push_back(arg);
    } else if (arg.starts_with("--")) {
      out.ignored_options.push_back(arg);
    }
  }
  out.context.crash_dialog = out.crash_dialog_file.has_value();
  return out;
}

std::string_view launch_args_help() {
  return "usage: tavo-remote [options] [tavoremote://launch?... | tavoremote://qrlogin?... |\n"
         "                             PACKAGE.apk | PACKAGE.apks]...\n"
         "       tavo-remote --mcp\n"
         "\n"
         "TaVo Remote runs until Ctrl-C. It prints the address of its page, a line\n"
         "  Open http://127.0.0.1:PORT/#code=...\n"
         "and opens it in the browser when there is a desktop; open that address in a\n"
         "browser on this computer to use it. The address works once: to open the page\n"
         "again, run the same command again (with the same TAVO_REMOTE_DATA_DIR) while\n"
         "it runs, and it prints a fresh address.\n"
         "For an AI agent, the same command with --mcp is an MCP server on standard input\n"
         "and output (turn the MCP gateway on in the page's settings first).\n"
         "\n"
         "  --launch-uri LINK      open this launch link (the last link given wins)\n"
         "  --crash-dialog FILE    only show the crash report in FILE\n"
         "  --cloud-config FILE    the cloud trust configuration (else TAVO_CLOUD_CONFIG;\n"
         "                         without one no cloud is configured)\n"
         "  --loginwindow-agent    do not resume hosting at start\n"
         "  --ota-relaunch         wait 650 ms before starting (relaunch after an update)\n"
         "  --relaunch-elevated    the same wait\n"
         "  --mcp                  an MCP server on standard input and output for an AI\n"
         "                         agent: through the running program's gateway, else on\n"
         "                         its own over the data directory (both off until the\n"
         "                         gateway is turned on in settings)\n"
         "  --autostart, --minimized\n"
         "                         accepted and ignored\n"
         "  --version              print the version and exit\n"
         "  --help                 print this text and exit\n"
         "\n"
         "Package files (.apk, .apks) that exist are offered to the user to install.\n"
         "A computer's sign-in link (tavoremote://qrlogin?...) opens the page's code reader\n"
         "with it; nothing is signed in before the user confirms there.\n"
         "The data directory is TAVO_REMOTE_DATA_DIR, else ~/.config/tavo-remote.\n";
}

std::string ignored_option_notice(std::string_view arg) {
  // A value switch as the last argument is known, only incomplete.
  const bool lacks_value = arg == "--launch-uri" || arg == "--crash-dialog";
  std::string out = "tavo-remote: ignored ";
  out += arg;
  out += lacks_value ? ": no value follows it" : ": not an option of this program";
  out += " (see tavo-remote --help)";
  return out;
}

}  // namespace tavo::app::startup
