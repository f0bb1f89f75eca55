// The update and changelog commands through the page's bridge against the test cloud:
// the remembered check and when an install trusts it, what reaches the system browser
// (an opener of our own first on PATH writes down each address it is given), the
// broken-task event, and which cloud each command asks.
#include "app/commands/update_commands.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/commands/async_command_fixture.hpp"
#include "app/state/remote_app_state.hpp"
#include "app/trust_test_cloud.hpp"
#include "base/utf8.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::app::commands::update_command_tests {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rc = remote::cloud;

// One key serves both for scripting a reply and for finding the recorded requests, so it must
// match the method and path the check uses.
const std::string kRoute = "GET /v1/releases/latest";
const std::string kDownload = "https://dl.example.net/TaVo-9.0.0.ipa";

// The address goes through the JSON serializer because some tests pass a tab, which may not stand
// raw in a JSON string. The version is pasted in as it is, so it must need no escaping. The
// default 9.0.0 counts as an update for these tests, 0.0.1 does not.
std::string release_body(const std::string& download_url, const std::string& version = "9.0.0") {
  return R"({"version":")" + version + R"(","fileName":"TaVo.ipa","downloadUrl":)" +
         boost::json::serialize(boost::json::value(download_url)) + "}";
}

// Each test runs with the process-wide cloud trust settings and PATH replaced, and both are put
// back afterwards. Commands go through call(), and their effects are read from three places: the
// cloud's recorded requests, the remembered check in state_, and the log the opener writes.
class UpdateCommands : public test::AsyncCommandFixture {
 protected:
  void SetUp() override {
    AsyncCommandFixture::SetUp();
    // Saved before anything changes the settings, as TearDown restores exactly this copy.
    saved_ = rc::cloud_trust_settings();
    test::trust_only_test_cloud(cloud_, dir_);
    // Read back after trust_only_test_cloud, so that setting the official address keeps what that
    // call put in place.
    auto t = rc::cloud_trust_settings();
    t.official_api_url = cloud_.base_url();
    rc::set_cloud_trust_settings(t);
    cloud_.set_release("tavo-remote", "ios", release_body(kDownload));
    // The browser: an xdg-open of our own first on PATH appends each address to a log.
    const auto script = dir_.path() / "xdg-open";
    // The stream is a temporary, closed at the end of this statement; a script still open for
    // writing could not be executed. It appends, so addresses from earlier calls in the same test
    // stay in the log.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << opened_log().string() << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
    // Copied into a string at once: setenv may invalidate the pointer from getenv, and a null
    // pointer must not reach the string.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    rc::set_cloud_trust_settings(saved_);
    AsyncCommandFixture::TearDown();
  }

  fs::path opened_log() const { return dir_.path() / "opened.log"; }
  // Reads the whole log afresh on each call. Before the first address there is no file, the stream
  // fails to open and the result is empty.
  std::vector<std::string> opened_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(opened_log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  /// The addresses the browser got, once at least `count` arrived (bounded: 10 s).
  std::vector<std::string> wait_opened(std::size_t count) const {
    // The opener is a separate process, so its line can arrive after the command has answered. On
    // a timeout the lines so far are returned and the caller's comparison decides.
    for (int i = 0; i < 1000 && opened_lines().size() < count; ++i) std::this_thread::sleep_for(10ms);
    return opened_lines();
  }

  // A running total for the whole test; take the difference of two readings to count the checks of
  // one command.
  std::size_t release_checks() const { return cloud_.requests_to(kRoute).size(); }
  using CacheEntry = UpdateCheckCache::Entry;
  // The entry is a tuple the tests index by position: 0 the official cloud's address, 1 the
  // display version, 2 the view, 3 the steady-clock time of the check.
  std::optional<CacheEntry> cache() const { return state_->update_check_cache.get(); }
  void change_cache(const std::function<void(CacheEntry&)>& f) { ASSERT_TRUE(state_->update_check_cache.change(f)); }

  rc::CloudTrustSettings saved_;
  test::TestCloud cloud_;
  std::string old_path_;
};

// Each round fills the cache with a real check, spoils one field of the entry, then installs. An
// extra release request shows that the install did not trust the entry.
TEST_F(UpdateCommands, AnInstallTrustsARecentCheckOfTheSameCloudAndVersionThatOffersAnUpdate) {
  struct Case {
    const char* what;
    std::function<void(CacheEntry&)> change;
    bool checks_again;
  };
  // The limit is exclusive: 90 s is already too old. That row cannot flicker, as the age only
  // grows after the change, while the 89 s row leaves the install a second to get going.
  const Case cases[] = {
      {"just checked", [](CacheEntry&) {}, false},
      {"89 s ago", [](CacheEntry& e) { std::get<3>(e) = std::chrono::steady_clock::now() - 89s; }, false},
      {"90 s ago", [](CacheEntry& e) { std::get<3>(e) = std::chrono::steady_clock::now() - 90s; }, true},
      {"another display version", [](CacheEntry& e) { std::get<1>(e) = "0.0.0.1"; }, true},
      {"another official cloud", [](CacheEntry& e) { std::get<0>(e) = "https://other.example.net"; }, true},
      {"no update offered", [](CacheEntry& e) { std::get<2>(e).has_update = false; }, true},
  };
  std::size_t opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto view = boost::json::parse(call("check_app_update")).as_object();
    EXPECT_EQ(view.at("has_update"), boost::json::value(true));
    EXPECT_EQ(view.at("download_url"), boost::json::value(kDownload));
    change_cache(c.change);
    // Read after the page's check, so that only requests made by the install are counted.
    const std::size_t before = release_checks();
    EXPECT_EQ(call("download_and_install_app_update"), "\"external_opened:" + kDownload + "\"");
    EXPECT_EQ(release_checks() - before, c.checks_again ? 1u : 0u);
    // Every round opens the same address, so the growing count is what shows that this round
    // opened it too.
    EXPECT_EQ(wait_opened(++opened).back(), kDownload);
    // The view acted on is remembered anew, as of now.
    const auto after = cache();
    ASSERT_TRUE(after);
    // The bound lies below 89 s on purpose: in the "89 s ago" round an entry reused without a new
    // time would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - std::get<3>(*after), 60s);
    EXPECT_EQ(std::get<0>(*after), cloud_.base_url());
  }
}

// A remembered view without an update is not reused, but one the install has just fetched is acted
// on whatever has_update says. The cache starts empty, so this install has to ask.
TEST_F(UpdateCommands, AnInstallOpensTheFreshViewsAddressEvenWithoutAnUpdate) {
  cloud_.set_release("tavo-remote", "ios", release_body(kDownload, "0.0.1"));
  EXPECT_EQ(call("download_and_install_app_update"), "\"external_opened:" + kDownload + "\"");
  ASSERT_TRUE(cache());
  EXPECT_FALSE(std::get<2>(*cache()).has_update);
}

TEST_F(UpdateCommands, ABlankAddressFailsAndIsStillRemembered) {
  cloud_.set_release("tavo-remote", "ios", release_body("   "));
  // The check itself succeeded and only the address is unusable, which is why the view is in the
  // cache despite the error.
  EXPECT_EQ(call("download_and_install_app_update"), "ERR 暂无当前平台的更新包下载地址");
  ASSERT_TRUE(cache());
  EXPECT_EQ(std::get<2>(*cache()).download_url, "");  // a blank address and no mirror: none
  EXPECT_TRUE(std::get<2>(*cache()).has_update);
}

TEST_F(UpdateCommands, AFailedCheckKeepsOrForgetsTheRememberedOneAsEachCommandSays) {
  ASSERT_FALSE(call("check_app_update").starts_with("ERR"));
  const auto remembered = cache();
  cloud_.script(kRoute, test::ScriptedReply::text(503, "down"));
  EXPECT_EQ(call("check_app_update"), "ERR 检查更新返回状态 503 Service Unavailable");
  EXPECT_EQ(cache(), remembered);  // the check command keeps it

  // Without this the entry would still be recent and matching, the install would trust it, and the
  // broken reply below would never be fetched.
  change_cache([](CacheEntry& e) { std::get<2>(e).has_update = false; });  // not reusable
  // Status 200 with the version left out, so the failure comes from parsing and not from the HTTP
  // status as above.
  cloud_.script(kRoute, test::ScriptedReply::json(200, R"({"fileName":"no version"})"));
  const std::string failed = call("download_and_install_app_update");
  EXPECT_TRUE(failed.starts_with("ERR 解析更新信息失败: ")) << failed;
  EXPECT_FALSE(cache());  // the install's own check failed: forgotten
  EXPECT_TRUE(opened_lines().empty());
}

TEST_F(UpdateCommands, OnlyCheckedAddressesReachTheBrowser) {
  // The prefix is 23 characters long, so 2026 letters bring the address to 2049, one above the
  // longest accepted. The last row cuts the same address to 2048 and passes.
  const std::string long_url = "https://dl.example.net/" + std::string(2049 - 23, 'a');
  ASSERT_EQ(long_url.size(), 2049u);
  const std::pair<std::string, bool> cases[] = {
      {"https://dl.example.net/a.ipa", true},
      {"  https://dl.example.net/trimmed.ipa\t", true},
      {"http://127.0.0.1:8080/local.ipa", true},
      {"http://localhost:9000/local.ipa", true},
      {"http://localhost/no-port.ipa", false},
      {"http://127.0.0.1/no-port.ipa", false},
      {"http://localhost:80@example.net/", false},
      {"http://example.net/plain.ipa", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"https://dl.example.net/a b.ipa", false},
      {long_url, false},
      {long_url.substr(0, 2048), true},
  };
  std::vector<std::string> allowed;
  for (const auto& [url, passes] : cases) {
    SCOPED_TRACE(url.substr(0, 60));
    cloud_.set_release("tavo-remote", "ios", release_body(url));
    // Forgets the view of the round before; a recent one offering an update would be reused, and
    // the address just set would not be tried.
    state_->update_check_cache.put(std::nullopt);
    const std::string answer = call("download_and_install_app_update");
    const std::string trimmed(trim_white_space(url));
    if (passes) {
      EXPECT_EQ(answer, "\"external_opened:" + trimmed + "\"");
      allowed.push_back(trimmed);
    } else {
      EXPECT_EQ(answer, "ERR refusing to open non-HTTPS or malformed external URL");
    }
  }
  // The openers run as separate processes and may write in another order than they were started,
  // so both lists are sorted before comparing.
  auto got = wait_opened(allowed.size());
  std::sort(got.begin(), got.end());
  std::sort(allowed.begin(), allowed.end());
  EXPECT_EQ(got, allowed);
}

TEST_F(UpdateCommands, ABrokenInstallTaskRaisesOneErrorEventAndKeepsTheRememberedCheck) {
  ASSERT_FALSE(call("check_app_update").starts_with("ERR"));
  const auto remembered = cache();
  // Calls the outer function directly instead of through the bridge, so that the install task can
  // be swapped for one that throws.
  const auto result = rt_->block_on(download_and_install_app_update_outer(
      state_->account, state_->update_check_cache, events_.get(),
      [](const AccountStore&, std::optional<AppUpdateCheckView> view) -> boost::asio::awaitable<InstallOutcome> {
        // Throws only when it was handed the remembered view. Without one it would return a normal
        // outcome, and the check for a failed result would catch that.
        if (view) throw std::runtime_error("boom");
        co_return InstallOutcome{std::string("unexpected"), std::nullopt};
      }));
  const std::string message = "更新任务异常中断，请重试或前往官网下载新版本 (boom)";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), message);
  const auto events = events_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "app-update-progress");
  EXPECT_EQ(events[0].second, R"({"stage":"error","version":"9.0.0","downloaded_bytes":0,"total_bytes":0,)"
                              R"("percent":0,"speed_bps":0,"detail":")" + message + "\"}");
  // The whole entry is compared, its time included, so a task that breaks neither clears nor
  // renews it, unlike an install whose own check failed.
  EXPECT_EQ(cache(), remembered);
}

// Both addresses belong to one test cloud, so the replies look alike; the tls flag of each
// recorded request tells which listener was asked.
TEST_F(UpdateCommands, UpdatesAskTheOfficialCloudAndChangelogsTheAccountsCloud) {
  proto::cloud::PublicChangelogEntry nine{"v9.0.0", "2026-03-04", "tavo-remote", "九", "nine", {}, {"x"}};
  proto::cloud::PublicChangelogEntry one{"1.0.0", "2025-01-01", "tavo-remote", "一", "one", {}, {}};
  cloud_.set_changelogs("tavo-remote", {nine, one});
  // The account's cloud is this cloud's plain listener: another address.
  {
    AccountSessionView held = state_->account.view();
    held.signed_in = true;
    held.cloud_url = cloud_.plain_base_url();
    state_->account.hold(held);
  }
  ASSERT_FALSE(call("check_app_update").starts_with("ERR"));
  ASSERT_FALSE(call("download_and_install_app_update").starts_with("ERR"));
  const std::string list = call("fetch_app_changelogs");
  EXPECT_EQ(list, R"([{"version":"v9.0.0","date":"2026-03-04","product":"tavo-remote","title_zh":"九","title_en":"nine",)"
                  R"("items_zh":[],"items_en":["x"]},{"version":"1.0.0","date":"2025-01-01","product":"tavo-remote",)"
                  R"("title_zh":"一","title_en":"one","items_zh":[],"items_en":[]}])");
  for (const auto& r : cloud_.requests_to(kRoute)) EXPECT_TRUE(r.tls);
  const auto changelog_asks = cloud_.requests_to("GET /v1/public/changelogs");
  ASSERT_FALSE(changelog_asks.empty());
  EXPECT_FALSE(changelog_asks.back().tls);  // the page's list came from the account's cloud
  // The account is held as signed in, yet the request for the public list carries no credentials.
  EXPECT_FALSE(changelog_asks.back().header("Authorization"));

  // A blank cloud URL is none: the official cloud.
  {
    AccountSessionView held = state_->account.view();
    // Only the address changes; the account stays signed in, so the fallback is due to the blank
    // URL alone.
    held.cloud_url = "   ";
    state_->account.hold(held);
  }
  EXPECT_EQ(call("fetch_app_changelogs"), list);
  EXPECT_TRUE(cloud_.requests_to("GET /v1/public/changelogs").back().tls);
}

TEST_F(UpdateCommands, WithoutAnOfficialCloudNothingIsAsked) {
  auto t = rc::cloud_trust_settings();
  // Clears just the official address and keeps the other trust settings; TearDown brings it back.
  t.official_api_url.clear();
  rc::set_cloud_trust_settings(t);
  const std::string not_configured = "ERR CLOUD_NOT_CONFIGURED: no cloud base URL is configured";
  // The page's check at every start gets a quiet "nothing to offer", not an error; the
  // user's own requests say why they cannot.
  EXPECT_EQ(call("check_app_update"), "null");
  EXPECT_FALSE(cache());
  // The quiet check left nothing in the cache, so the install has to ask for itself and meets the
  // missing address.
  EXPECT_EQ(call("download_and_install_app_update"), not_configured);
  EXPECT_EQ(call("fetch_app_changelogs"), not_configured);
  // The test cloud is up and would have recorded a request, so an empty list means that none of
  // the three commands fell back to it.
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_TRUE(events_->events().empty());
}

}  // namespace
}  // namespace tavo::app::commands::update_command_tests
