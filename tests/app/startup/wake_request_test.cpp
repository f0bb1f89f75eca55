// Wake-up requests of a second start, including hostile files in the data directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/startup/qr_login_link.hpp"
#include "app/startup/wake_request.hpp"
#include "recording_events.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::startup::wake_request_tests {
namespace {

namespace fs = std::filesystem;
using Events = std::vector<test::RecordingEvents::Event>;

constexpr std::string_view kLinkJson =
    R"({"host":"h1","target":"t1","package_name":"com.example.a","orientation":null,"standalone":false,"title":null})";

constexpr std::string_view kQrLink = "tavoremote://qrlogin?v=1&id=q1&dev=desk-1";

void put(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

bool exists_entry(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(WakeArgsReader, ReadsAQrSignInLinkOnlyAsSuchAText) {
  const std::string q = "\"" + std::string(kQrLink) + "\"";
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<std::string> qr;
  };
  const Case cases[] = {
      {"a link", R"({"qr_login":)" + q + "}", std::string(kQrLink)},
      {"escaped in JSON", R"({"qr_login":"tavoremote:\/\/qrlogin?id=q1&dev=d"})", "tavoremote://qrlogin?id=q1&dev=d"},
      {"not a text", R"({"qr_login":{"uri":)" + q + "}}", {}},
      {"a launch link", R"({"qr_login":"tavoremote://launch?host=h&target=t&pkg=a.b"})", {}},
      {"over the bound",
       R"({"qr_login":")" + std::string(kQrLink) + std::string(kQrLoginLinkMaxBytes, 'a') + "\"}", {}},
      {"a control character", R"({"qr_login":"tavoremote://qrlogin?id=q1\u0000&dev=d"})", {}},
      {"a bad repeat clears it", R"({"qr_login":)" + q + R"(,"qr_login":7})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = read_wake_args_json(c.text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->qr_login, c.qr);
  }
}

TEST(WakeArgsReader, ReadsLinkAndTextPackages) {
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<std::string> host;  // nullopt: no link
    std::vector<std::string> packages;
  };
  const Case cases[] = {
      {"both keys", R"({"launch":)" + std::string(kLinkJson) + R"(,"packages":["/a.apk",7,"/b.txt",null]})",
       "h1", {"/a.apk", "/b.txt"}},
      {"launch lacking required keys", R"({"launch":{"host":"h1"},"packages":["/a.apk"]})", {}, {"/a.apk"}},
      {"packages not an array", R"({"packages":"/a.apk","other":1})", {}, {}},
      {"empty object", "{}", {}, {}},
      {"repeated key keeps the last", R"({"packages":["/a.apk"],"packages":["/b.apk"]})", {}, {"/b.apk"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = read_wake_args_json(c.text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->launch ? std::optional(r->launch->host) : std::nullopt, c.host);
    EXPECT_EQ(r->packages, c.packages);
  }
  for (std::string_view bad : {"", "[]", "\"x\"", "{", R"({"packages":[]} x)",
                               "{\"packages\":[\"\xff\xfe.apk\"]}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_wake_args_json(bad));
  }
}

class WakeRequestFiles : public ::testing::Test {
 protected:
  fs::path signal() const { return dir_ / kWakeSignalFile; }
  fs::path args() const { return dir_ / kWakeArgsFile; }
  test::TempDir dir_{"tavo-wake"};
};

TEST_F(WakeRequestFiles, MarkerAloneIsRemovedAndArgsAloneWait) {
  put(signal(), "");
  EXPECT_EQ(consume_wake_request(dir_.path()), std::nullopt);
  EXPECT_FALSE(exists_entry(signal()));

  put(args(), R"({"packages":["/a.apk"]})");
  EXPECT_EQ(consume_wake_request(dir_.path()), std::nullopt);
  EXPECT_TRUE(exists_entry(args()));

  put(signal(), "ignored content");
  const auto request = consume_wake_request(dir_.path());
  ASSERT_TRUE(request);
  EXPECT_EQ(request->packages, std::vector<std::string>{"/a.apk"});
  EXPECT_FALSE(exists_entry(signal()));
  EXPECT_FALSE(exists_entry(args()));
}

TEST_F(WakeRequestFiles, DirectoryMarkerCounts) {
  fs::create_directory(signal());
  put(args(), R"({"packages":["/a.apk"]})");
  ASSERT_TRUE(consume_wake_request(dir_.path()));
  EXPECT_FALSE(exists_entry(args()));
}

TEST_F(WakeRequestFiles, HostileArgsAreRefusedAndConsumedOnce) {
  const fs::path outside = dir_ / "outside.json";
  struct Case {
    std::string_view name;
    std::function<void()> make;
    bool skip_unless_root = false;
  };
  const Case cases[] = {
      {"symlinked args",
       [&] {
         put(outside, R"({"packages":["/a.apk"]})");
         fs::create_symlink(outside, args());
       }},
      {"oversized args",
       [&] { put(args(), R"({"packages":[")" + std::string(kWakeArgsMaxBytes, 'a') + R"("]})"); }},
      {"non-UTF-8 args", [&] { put(args(), "{\"packages\":[\"\xc3\x28.apk\"]}"); }},
      {"not JSON", [&] { put(args(), "packages=/a.apk"); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(args().c_str(), 0600), 0); }},
      {"another user's file",
       [&] {
         put(args(), R"({"packages":["/a.apk"]})");
         ASSERT_EQ(::chown(args().c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Making a file of another user takes the right to give files away.
    if (c.skip_unless_root && ::geteuid() != 0) continue;
    c.make();
    put(signal(), "");
    EXPECT_EQ(consume_wake_request(dir_.path()), std::nullopt);
    EXPECT_FALSE(exists_entry(signal()));
    EXPECT_FALSE(exists_entry(args()));
    EXPECT_EQ(consume_wake_request(dir_.path()), std::nullopt);
  }
  // The target of the link was never touched.
  EXPECT_TRUE(exists_entry(outside));
}

TEST_F(WakeRequestFiles, WriterStoresArgsBeforeMarkerOwnerOnlyAndReadsBack) {
  const fs::path apk = dir_ / "Game.APK";
  put(apk, "x");
  const auto link = proto::url::read_launch_uri(kLinkJson);
  ASSERT_TRUE(link);
  ASSERT_TRUE(write_wake_request(dir_.path(), {.launch = *link,
                                               .qr_login = std::string(kQrLink),
                                               .packages = {apk.string(), "/nowhere/b.apk"}}));
  for (const fs::path& p : {args(), signal()}) {
    struct stat st{};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  auto request = consume_wake_request(dir_.path());
  ASSERT_TRUE(request);
  EXPECT_EQ(request->launch, *link);
  EXPECT_EQ(request->qr_login, kQrLink);
  EXPECT_EQ(request->packages, (std::vector<std::string>{apk.string(), "/nowhere/b.apk"}));

  // The writer with nothing to hand over still makes a request that reads.
  ASSERT_TRUE(write_wake_request(dir_.path(), {}));
  EXPECT_EQ(consume_wake_request(dir_.path()), WakeRequest{});
}

TEST_F(WakeRequestFiles, HandOverOnlyStoresAndAnnouncesAndKeepsExistingPackages) {
  const fs::path apk = dir_ / "a.apk";
  const fs::path apks = dir_ / "B.APKS";
  const fs::path txt = dir_ / "c.txt";
  const fs::path folder = dir_ / "d.apk";
  for (const fs::path& p : {apk, apks, txt}) put(p, "x");
  fs::create_directory(folder);
  auto link = proto::url::read_launch_uri(kLinkJson);
  ASSERT_TRUE(link);

  PendingHandOver pending;
  test::RecordingEvents events;
  hand_over_wake_request(pending, events,
                         {.launch = *link,
                          .qr_login = std::string(kQrLink),
                          .packages = {apk.string(), txt.string(), folder.string(),
                                       (dir_ / "missing.apk").string(), apks.string()}});
  auto quoted = [](const fs::path& p) { return "\"" + p.string() + "\""; };
  EXPECT_EQ(events.events(), (Events{{"remote-launch-uri", std::string(kLinkJson)},
                                     {"remote-qr-login-uri", "\"" + std::string(kQrLink) + "\""},
                                     {"remote-package-opened", quoted(apk)},
                                     {"remote-package-opened", quoted(apks)}}));
  // The link waits for the page, which asks the user before anything connects.
  EXPECT_EQ(pending.take_launch_uri(), *link);
  EXPECT_EQ(pending.take_qr_login_uri(), kQrLink);
  EXPECT_EQ(pending.take_package_paths(), (std::vector<std::string>{apk.string(), apks.string()}));
}

}  // namespace
}  // namespace tavo::app::startup::wake_request_tests
