// Wake-up requests of a second start, including hostile files in the data directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/base/qr_login_link.hpp"
#include "app/startup/wake_request.hpp"
#include "recording_events.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::startup::wake_request_tests {
namespace {

namespace fs = std::filesystem;
using Events = std::vector<test::RecordingEvents::Event>;
using namespace std::chrono_literals;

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
                                               .packages = {apk.string(), "/nowhere/b.apk"},
                                               .page_request = std::string(32, 'e')}));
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
  EXPECT_EQ(request->page_request, std::string(32, 'e'));

  // The writer with nothing to hand over still makes a request that reads.
  ASSERT_TRUE(write_wake_request(dir_.path(), {}));
  EXPECT_EQ(consume_wake_request(dir_.path()), WakeRequest{});
}

TEST(WakeArgsReader, ReadsAPageRequestOnlyAsAnId) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"an id", R"({"page_request":")" + id + "\"}", id},
      {"the shortest", R"({"page_request":")" + std::string(16, 'a') + "\"}", std::string(16, 'a')},
      {"too short", R"({"page_request":")" + std::string(15, 'a') + "\"}", {}},
      {"too long", R"({"page_request":")" + std::string(65, 'a') + "\"}", {}},
      {"upper case", R"({"page_request":"0123456789ABCDEF"})", {}},
      {"a path", R"({"page_request":"../../etc/passwd"})", {}},
      {"not a text", R"({"page_request":true})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = read_wake_args_json(c.text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->page_request, c.id);
  }
}

TEST(WakeReplyReader, ReadsAnAddressOrAnErrorForARequest) {
  const std::string id(32, 'a');
  const WakeReply address{.request = id, .address = std::string("http://127.0.0.1:4000/#code=0f")};
  const WakeReply refusal{.request = id, .address = fail("SHELL_UNAVAILABLE: this run has no page")};
  for (const WakeReply& reply : {address, refusal}) {
    EXPECT_EQ(read_wake_reply_json(wake_reply_json_text(reply)), reply);
  }
  const std::string r = R"("request":")" + id + "\"";
  for (std::string_view bad :
       {std::string_view("{}"), std::string_view("[]"), std::string_view(R"({"address":"x"})")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_wake_reply_json(bad));
  }
  for (const std::string& bad : {"{" + r + "}", "{" + r + R"(,"address":"x","error":"y"})",
                                 "{" + r + R"(,"address":7})", std::string(R"({"request":"xyz","address":"x"})"),
                                 "{" + r + ",\"address\":\"\xff\"}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_wake_reply_json(bad));
  }
}

// A second start takes its own answer only, and stops waiting at its bound.
TEST_F(WakeRequestFiles, AnAnswerIsTakenByItsOwnAskerOnly) {
  const std::string mine(32, 'a'), theirs(32, 'b');
  const fs::path reply = dir_ / kWakeReplyFile;
  ASSERT_TRUE(write_wake_reply(dir_.path(), {.request = theirs, .address = std::string("http://x/")}));
  const auto waited = await_wake_reply(dir_.path(), mine, 0ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(error_code(waited.error()), "WAKE_NO_ANSWER");
  EXPECT_TRUE(exists_entry(reply));  // left for its own asker

  ASSERT_TRUE(write_wake_reply(dir_.path(), {.request = mine, .address = std::string("http://y/")}));
  struct stat st{};
  ASSERT_EQ(::lstat(reply.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(await_wake_reply(dir_.path(), mine, 0ms), std::string("http://y/"));
  EXPECT_FALSE(exists_entry(reply));
  // An answer that is not a small regular file of ours is never taken.
  fs::create_symlink(dir_ / "elsewhere.json", reply);
  put(dir_ / "elsewhere.json", wake_reply_json_text({.request = mine, .address = std::string("http://z/")}));
  EXPECT_EQ(error_code(await_wake_reply(dir_.path(), mine, 0ms).error()), "WAKE_NO_ANSWER");
}

// The answer arrives while the second start waits: it wakes on the file's arrival.
TEST_F(WakeRequestFiles, AWaitingAskerWakesWhenItsAnswerArrives) {
  const std::string mine(32, 'a');
  std::thread answer([&] {
    // The asker waits until the answer comes, however late within its bound.
    (void)write_wake_reply(dir_.path(), {.request = std::string(32, 'b'), .address = std::string("http://x/")});
    (void)write_wake_reply(dir_.path(), {.request = mine, .address = std::string("http://y/")});
  });
  const auto got = await_wake_reply(dir_.path(), mine, 30s);
  answer.join();
  EXPECT_EQ(got, std::string("http://y/"));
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
