// The command line of the program: links, package files and switches.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/base/qr_login_link.hpp"
#include "app/startup/launch_args.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::startup::launch_args_tests {
namespace {

constexpr std::string_view kLinkA = "tavoremote://launch?host=h1&target=t1&pkg=com.example.a";
constexpr std::string_view kLinkB = "tavoremote://launch?host=h2&target=t2&pkg=com.example.b";

std::optional<std::string> host_of(const ScannedArgs& s) {
  if (!s.context.launch_uri) return std::nullopt;
  return s.context.launch_uri->host;
}

TEST(LaunchArgs, ScansTheTableOfArguments) {
  test::TempDir dir("tavo-args");
  const std::string apks = (dir / "Game.APKS").string();
  const std::string apk = (dir / "app.apk").string();
  const std::string folder_apk = (dir / "folder.apk").string();
  std::ofstream(apks) << "x";
  std::ofstream(apk) << "x";
  std::filesystem::create_directory(folder_apk);
  const std::string missing_apk = (dir / "missing.apk").string();
  const std::string prog = "/usr/bin/tavo-remote";

  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::optional<std::string> host;
    std::vector<std::string> packages;
    std::optional<std::string> crash_file;
    bool loginwindow = false;
    bool pause = false;
  };
  const Case cases[] = {
      {"program path only", {prog}, {}, {}, {}},
      {"empty and ignored switches", {prog, "", "--autostart", "--minimized"}, {}, {}, {}},
      {"launch-uri switch", {prog, "--launch-uri", std::string(kLinkA)}, "h1", {}, {}},
      {"bare link", {prog, std::string(kLinkB)}, "h2", {}, {}},
      {"last link wins", {prog, "--launch-uri", std::string(kLinkA), std::string(kLinkB)}, "h2", {}, {}},
      {"failed bare link clears the earlier one",
       {prog, "--launch-uri", std::string(kLinkA), "tavoremote://launch?host="}, {}, {}, {}},
      {"failed switch value clears the earlier one",
       {prog, std::string(kLinkA), "--launch-uri", "https://example.com/"}, {}, {}, {}},
      {"launch-uri as the last argument", {prog, std::string(kLinkA), "--launch-uri"}, "h1", {}, {}},
      {"upper-case scheme is not a link",
       {prog, "TAVOREMOTE://launch?host=h1&target=t1&pkg=com.example.a"}, {}, {}, {}},
      {"existing packages in order, case kept", {prog, apks, apk}, {}, {apks, apk}, {}},
      {"a directory or a missing file is no package", {prog, folder_apk, missing_apk}, {}, {}, {}},
      {"a link ending in .apk is never a package", {prog, "tavoremote://x.apk"}, {}, {}, {}},
      {"crash dialog given twice", {prog, "--crash-dialog", "/a.json", "--crash-dialog", "/b.json"},
       {}, {}, "/b.json"},
      {"crash dialog as the last argument", {prog, "--crash-dialog"}, {}, {}, {}},
      {"a switch value is consumed", {prog, "--crash-dialog", apk}, {}, {}, apk},
      {"login-window agent", {prog, "--loginwindow-agent"}, {}, {}, {}, true},
      {"relaunch pause", {prog, "--relaunch-elevated"}, {}, {}, {}, false, true},
      {"ota relaunch pause", {prog, "--ota-relaunch"}, {}, {}, {}, false, true},
      {"appended value is not a switch", {prog, "--minimized=1", "--loginwindow-agent=1",
                                          "--OTA-RELAUNCH"}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScannedArgs s = scan_launch_args(c.args);
    EXPECT_EQ(host_of(s), c.host);
    EXPECT_EQ(s.context.package_paths, c.packages);
    EXPECT_EQ(s.crash_dialog_file, c.crash_file);
    EXPECT_EQ(s.context.crash_dialog, c.crash_file.has_value());
    EXPECT_EQ(s.context.loginwindow_agent, c.loginwindow);
    EXPECT_EQ(s.relaunch_pause, c.pause);
    EXPECT_FALSE(s.print_help || s.print_version);
  }
}

TEST(LaunchArgs, KeepsAQrSignInLinkBesideTheLaunchLinkRules) {
  const std::string prog = "/usr/bin/tavo-remote";
  const std::string qr = "tavoremote://qrlogin?v=1&id=q1&n=abc&dev=desk-1&name=My%20Mac";
  const std::string qr2 = "tavoremote://qrlogin?v=1&id=q2&dev=desk-2";
  // Padded with a parameter to exactly the bound, and one byte over it.
  const std::string at_bound = qr + "&x=" + std::string(kQrLoginLinkMaxBytes - qr.size() - 3, 'a');
  const std::string over_bound = at_bound + "a";
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::optional<std::string> host;
    std::optional<std::string> qr;
  };
  const Case cases[] = {
      {"a qrlogin link is kept", {prog, qr}, {}, qr},
      {"a link of exactly the bound", {prog, at_bound}, {}, at_bound},
      {"an over-long link is ignored", {prog, over_bound}, {}, {}},
      {"an over-long link leaves the earlier one", {prog, qr, over_bound}, {}, qr},
      {"the last one wins", {prog, qr, qr2}, {}, qr2},
      {"launch link first: the qrlogin link clears it, as any non-launch link",
       {prog, std::string(kLinkA), qr}, {}, qr},
      {"qrlogin link first: both kept", {prog, qr, std::string(kLinkA)}, "h1", qr},
      {"upper-case scheme", {prog, "TAVOREMOTE://qrlogin?id=q1&dev=d"}, {}, {}},
      {"upper-case host", {prog, "tavoremote://QRLOGIN?id=q1&dev=d"}, {}, {}},
      {"no query mark", {prog, "tavoremote://qrlogin"}, {}, {}},
      {"a control character", {prog, "tavoremote://qrlogin?id=q1\n&dev=d"}, {}, {}},
      {"not UTF-8", {prog, "tavoremote://qrlogin?id=\xff&dev=d"}, {}, {}},
      {"the value of --launch-uri is a launch link only", {prog, "--launch-uri", qr}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScannedArgs s = scan_launch_args(c.args);
    EXPECT_EQ(host_of(s), c.host);
    EXPECT_EQ(s.context.qr_login_uri, c.qr);
    EXPECT_TRUE(s.context.package_paths.empty());
  }
}

TEST(LaunchArgs, IgnoredOptionsAreCollectedToBeNamed) {
  const std::string prog = "/usr/bin/tavo-remote";
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::vector<std::string> ignored;
  };
  const Case cases[] = {
      {"known switches only", {prog, "--autostart", "--minimized", "--loginwindow-agent"}, {}},
      {"a mistyped option", {prog, "--verison"}, {"--verison"}},
      {"an appended value", {prog, "--minimized=1"}, {"--minimized=1"}},
      {"in order, other arguments silent", {prog, "--b", "plain", "-x", "--a"}, {"--b", "--a"}},
      {"the value of a switch is never an option", {prog, "--launch-uri", "--odd"}, {}},
      {"a value switch with nothing after it", {prog, "--crash-dialog"}, {"--crash-dialog"}},
      {"a bare double dash", {prog, "--"}, {"--"}},
      {"the cloud configuration forms are known", {prog, "--cloud-config=/a.json"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan_launch_args(c.args).ignored_options, c.ignored);
  }
  EXPECT_EQ(ignored_option_notice("--verison"),
            "tavo-remote: ignored --verison: not an option of this program (see tavo-remote --help)");
  EXPECT_EQ(ignored_option_notice("--launch-uri"),
            "tavo-remote: ignored --launch-uri: no value follows it (see tavo-remote --help)");
}

TEST(LaunchArgs, HelpAndVersionAreSwitches) {
  const std::vector<std::string> args = {"tavo-remote", "--help", "--version"};
  const ScannedArgs s = scan_launch_args(args);
  EXPECT_TRUE(s.print_help);
  EXPECT_TRUE(s.print_version);
  EXPECT_NE(launch_args_help().find("--launch-uri"), std::string_view::npos);
}

}  // namespace
}  // namespace tavo::app::startup::launch_args_tests
