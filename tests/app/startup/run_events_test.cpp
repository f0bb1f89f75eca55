// Links and packages opened while the program runs, and the notice of a connect that
// waits for the user.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/base/qr_login_link.hpp"
#include "app/state/run_events.hpp"
#include "recording_events.hpp"

namespace tavo::app::startup::run_events_tests {
namespace {

using Events = std::vector<test::RecordingEvents::Event>;

TEST(OpenedUrls, HandsOverLinksAndPackageFilesOnly) {
  const std::string link_a = "tavoremote://launch?host=h1&target=t1&pkg=com.example.a";
  const std::string link_b =
      "https://link.tavoremote.com/launch?host=h2&target=t2&pkg=com.example.b&standalone=0";
  const std::string json_a =
      R"({"host":"h1","target":"t1","package_name":"com.example.a","orientation":null,"standalone":true,"title":null})";
  const std::string json_b =
      R"({"host":"h2","target":"t2","package_name":"com.example.b","orientation":null,"standalone":false,"title":null})";
  struct Case {
    std::string_view name;
    std::vector<std::string> urls;
    Events events;
    std::optional<std::string> pending_host;
    std::vector<std::string> pending_packages;
  };
  const Case cases[] = {
      {"two links: both raised, the second waits",
       {link_a, link_b},
       {{"remote-launch-uri", json_a}, {"remote-launch-uri", json_b}},
       "h2",
       {}},
      {"file URL decoded, case kept, not tested on disk",
       {"file:///home/u/My%20Game.APK"},
       {{"remote-package-opened", R"("/home/u/My Game.APK")"}},
       {},
       {"/home/u/My Game.APK"}},
      {"upper-case file scheme", {"FILE:///x/a.apks"}, {{"remote-package-opened", R"("/x/a.apks")"}}, {}, {"/x/a.apks"}},
      {"file URL of another kind", {"file:///home/u/archive.zip"}, {}, {}, {}},
      {"https URL that is no link", {"https://example.com/a.apk"}, {}, {}, {}},
      {"link first, then a package",
       {"not a url", link_a, "file:///p/b.apk"},
       {{"remote-launch-uri", json_a}, {"remote-package-opened", R"("/p/b.apk")"}},
       "h1",
       {"/p/b.apk"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingHandOver pending;
    test::RecordingEvents events;
    handle_opened_urls(pending, events, c.urls);
    EXPECT_EQ(events.events(), c.events);
    const auto link = pending.take_launch_uri();
    EXPECT_EQ(link ? std::optional(link->host) : std::nullopt, c.pending_host);
    EXPECT_EQ(pending.take_package_paths(), c.pending_packages);
  }
}

TEST(OpenedUrls, HandsQrSignInLinksOverAsTextAndKeepsTheNewest) {
  const std::string first = R"(tavoremote://qrlogin?id=q1&dev=d1&name=A"B\C)";
  const std::string second = "tavoremote://qrlogin?id=q2&dev=d2";
  const std::string too_long = second + "&x=" + std::string(kQrLoginLinkMaxBytes, 'a');
  const std::vector<std::string> urls = {first, "TAVOREMOTE://qrlogin?id=q3&dev=d3", too_long, second};
  PendingHandOver pending;
  test::RecordingEvents events;
  handle_opened_urls(pending, events, urls);
  // The payload is the link as one JSON text, quotation mark and reverse solidus escaped.
  EXPECT_EQ(events.events(),
            (Events{{"remote-qr-login-uri", R"("tavoremote://qrlogin?id=q1&dev=d1&name=A\"B\\C")"},
                    {"remote-qr-login-uri", "\"" + second + "\""}}));
  EXPECT_EQ(pending.take_qr_login_uri(), second);
  EXPECT_EQ(pending.take_qr_login_uri(), std::nullopt);
  EXPECT_EQ(pending.take_launch_uri(), std::nullopt);
  EXPECT_TRUE(pending.take_package_paths().empty());
}

TEST(PendingHandOver, TakingEmptiesAndPathsAccumulate) {
  PendingHandOver pending;
  pending.append_package_paths({"/a.apk"});
  pending.append_package_path("/b.apk");
  EXPECT_EQ(pending.take_package_paths(), (std::vector<std::string>{"/a.apk", "/b.apk"}));
  EXPECT_TRUE(pending.take_package_paths().empty());
  EXPECT_EQ(pending.take_launch_uri(), std::nullopt);
  pending.replace_qr_login_uri("tavoremote://qrlogin?id=1&dev=a");
  pending.replace_qr_login_uri("tavoremote://qrlogin?id=2&dev=b");
  EXPECT_EQ(pending.take_qr_login_uri(), "tavoremote://qrlogin?id=2&dev=b");
  EXPECT_EQ(pending.take_qr_login_uri(), std::nullopt);
}

TEST(AuthPendingNotifier, CancelsUnattendedMcpAttemptsAndRaisesTheRest) {
  struct Case {
    std::string_view attempt_id;
    bool credential_accepted;
    bool manual_approval_active;
    bool cancelled;
    bool raised;
  };
  constexpr Case kCases[] = {
      {"mcp-nowait-1", false, false, true, false},
      {"mcp-nowait-1", false, true, false, false},
      {"mcp-nowait-1", true, false, true, false},
      {"mcp-nowait-", false, false, true, false},
      {"mcp-nowai", false, false, false, true},
      {"mcp-now-1", false, false, false, true},
      {"MCP-NOWAIT-1", false, false, false, true},
      {"attempt-7", false, false, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.attempt_id);
    auto events = std::make_shared<test::RecordingEvents>();
    std::vector<std::pair<std::string, std::string>> cancels;
    const auto notifier = make_auth_pending_notifier(
        events, [&](std::string_view attempt, std::string_view host) {
          cancels.emplace_back(attempt, host);
        });
    const remote::client::AuthPendingNotice notice{
        .attempt_id = std::string(c.attempt_id),
        .host_id = "host-1",
        .host_name = "Desk",
        .request_id = "r-1",
        .timeout_secs = 60,
        .credential_accepted = c.credential_accepted,
        .manual_approval_active = c.manual_approval_active,
    };
    notifier(notice);
    ASSERT_EQ(cancels.size(), c.cancelled ? 1u : 0u);
    const std::pair<std::string, std::string> expected{c.attempt_id, "host-1"};
    if (c.cancelled) EXPECT_EQ(cancels[0], expected);
    if (c.raised) {
      EXPECT_EQ(events->events(),
                (Events{{"remote-auth-pending", remote::client::write_auth_pending_notice(notice)}}));
    } else {
      EXPECT_TRUE(events->events().empty());
    }
  }
}

TEST(AuthPendingNotifier, PayloadKeysComeInDeclaredOrder) {
  test::RecordingEvents events;
  notify_auth_pending(&events,
                      {.attempt_id = "a", .host_id = "h", .host_name = "n", .request_id = "r",
                       .timeout_secs = 30, .credential_accepted = true},
                      {});
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].second,
            R"({"attempt_id":"a","host_id":"h","host_name":"n","request_id":"r","timeout_secs":30,"credential_accepted":true,"manual_approval_active":false})");
}

}  // namespace
}  // namespace tavo::app::startup::run_events_tests
