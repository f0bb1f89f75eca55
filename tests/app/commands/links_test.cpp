#include "app/commands/links.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "command_test_support.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::commands {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kLinkSchemeRefused = "ERR 仅支持打开 http/https 链接";
constexpr std::string_view kLinkBridgeRefused = "无法拉起 iOS Safari 浏览器";

std::string link_payload(std::string_view url) {
  return boost::json::serialize(boost::json::object{{"url", url}});
}

// An xdg-open of our own first on PATH writes its arguments, one a line, so what the
// desktop's opener would receive can be read back.
class OpenLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto script = dir_.path() / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << tmp().string()
                          << "\"\nmv \"" << tmp().string() << "\" \"" << args().string() << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  fs::path tmp() const { return dir_.path() / "args.tmp"; }
  fs::path args() const { return dir_.path() / "args"; }

  std::optional<std::string> opened_args() {
    for (int i = 0; i < 500; ++i) {  // bounded: 5 s
      if (fs::exists(args())) return test::slurp(args());
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  test::TempDir dir_{"tavo-open-link"};
  std::string old_path_;
  test::CommandCaller call_;
};

TEST_F(OpenLinks, HandsTheTrimmedLinkToTheOpenerAsOneArgument) {
  const std::string link = "https://example.test/p?q=$(touch%20pwned);x='1'&y=a%7Cb";
  EXPECT_EQ(call_("open_external_url", link_payload(" \t" + link + "\n ")), "null");
  EXPECT_EQ(opened_args(), link + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
}

// A web link may carry a fragment (a section of a page, a page's own route).
TEST_F(OpenLinks, OpensLinksWithAFragment) {
  for (const std::string link : {"https://example.test/docs#section-2", "http://example.test/#/settings?tab=1",
                                 "https://example.test/p?q=1#", "https://example.test#top"}) {
    SCOPED_TRACE(link);
    fs::remove(args());
    EXPECT_EQ(call_("open_external_url", link_payload(link)), "null");
    EXPECT_EQ(opened_args(), link + "\n");
  }
}

TEST_F(OpenLinks, RefusesOtherSchemesBeforeTheBridge) {
  for (std::string_view url : {"", "   ", "ftp://example.test/", "mailto:a@example.test", "HTTPS://example.test/",
                               "Http://example.test/", "javascript:alert(1)", "file:///etc/passwd",
                               " x https://example.test/"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(call_("open_external_url", link_payload(url)), kLinkSchemeRefused);
  }
  EXPECT_FALSE(fs::exists(args())) << "refused before anything was handed over";
}

TEST_F(OpenLinks, TheBridgeDecidesWhetherTheRestIsALink) {
  // Past the scheme check, the bridge refuses what is no URL.
  for (std::string_view url : {"https://", "http://", "https://exa mple.test/"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(call_("open_external_url", link_payload(url)), "ERR " + std::string(kLinkBridgeRefused));
  }
  const auto nul = open_platform_external_url(std::string_view("https://a\0b", 11));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "nul byte found in provided data at position: 9");
  const auto refused = open_platform_external_url("ftp://example.test/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kLinkBridgeRefused);
}

TEST(HapticStyle, MapsKindsExactlyAsGiven) {
  struct Case {
    std::optional<std::string_view> kind;
    int style;
  };
  const Case kCases[] = {
      {"medium", 1}, {"rigid", 2},  {"heavy", 2},   {"light", 0}, {std::nullopt, 0},
      {"", 0},       {"Heavy", 0},  {"MEDIUM", 0},  {" heavy", 0}, {"heavy ", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind.value_or("<none>"));
    EXPECT_EQ(haptic_style(c.kind), c.style);
  }
}

TEST(PhoneFeedbackCommands, AnswerWhatThePageExpects) {
  test::CommandCaller call;
  EXPECT_EQ(call("trigger_mobile_haptic", R"({"kind":"Heavy"})"), "null");
  EXPECT_EQ(call("trigger_mobile_haptic"), "null");
  EXPECT_EQ(call("open_mobile_permission_wizard", R"({"step":"camera"})"), R"({"opened":false})");
}

}  // namespace
}  // namespace tavo::app::commands
