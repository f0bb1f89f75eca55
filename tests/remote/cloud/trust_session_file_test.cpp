// The cloud session file: tokens sealed at rest inside the same JSON strings, the file
// created owner-only whatever the umask, plain files of older builds still read, damaged
// files kept aside, and concurrent saves that never leave a mix or a temporary file.

#include "remote/cloud/session_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "json/writer.hpp"

#include "remote/e2ee/at_rest.hpp"
#include "support/host_signed_lease.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::cloud::trust_session_file_tests {
namespace {

// Saves, reads and removes the cloud session file in a temporary directory and inspects the bytes,
// modes and names left on disk. The fixture builds a session from a test authority's lease, and
// the tests either save it through the writer or place hand-written text where the reader looks.
// Reading a file that cannot be used gives no session and moves the file to a name carrying the
// time passed in. Nothing creates the "data" directory in advance, so the writer has to make it.
class SessionFileTest : public ::testing::Test {
 protected:
  // Repeated calls must give an equal lease, since tests compare what was read back with a newly
  // built session.
  PersistedCloudSession session(std::string access = "at_secret_access_1", std::string refresh = "rt_secret_refresh_1") {
    return {"https://cloud.example", std::move(access), std::move(refresh),
            authority_.lease("user-1", std::string(64, 'c'), 1'000, 2'000)};
  }
  // The lease exactly as the record writer prints it, used both to compose files by hand and to
  // check the tail of a saved one.
  std::string lease_json() {
    std::string out;
    tavo::json::write_record_text(out, session().lease);
    return out;
  }
  std::filesystem::path file() const { return dir_ / "data" / std::string(kCloudSessionFile); }

  test::TestAuthority authority_;
  test::TempDir dir_{"tavo-cloud-session"};
};

TEST_F(SessionFileTest, SavedOwnerOnlyWithSealedTokensAndReadsBack) {
  // Clearing the umask removes its help, so the file and directory modes must be set by the
  // writer. It is restored before the ASSERT can end the test.
  const mode_t old_mask = ::umask(0);
  const auto saved = write_cloud_session_file(dir_ / "data", session());
  ::umask(old_mask);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(test::mode_of(file()), 0600U);
  EXPECT_EQ(test::mode_of(dir_ / "data"), 0700U);  // created for the file, owner-only too

  const std::string bytes = test::slurp(file());
  // Searches for the middle of each token, so a token left only partly readable would be noticed
  // too.
  EXPECT_EQ(bytes.find("secret_access"), std::string::npos);
  EXPECT_EQ(bytes.find("secret_refresh"), std::string::npos);
  // Same shape and key order, the tokens sealed inside their strings.
  EXPECT_TRUE(bytes.starts_with(R"({"cloud_base_url":"https://cloud.example","access_token":"enc:v1:)")) << bytes;
  EXPECT_NE(bytes.find(R"(","refresh_token":"enc:v1:)"), std::string::npos);
  EXPECT_TRUE(bytes.ends_with(R"(","lease":)" + lease_json() + "}")) << bytes;

  // The number is the time used to name a damaged file's copy; this file is intact, so 5 leaves no
  // trace.
  EXPECT_EQ(read_cloud_session_file(dir_ / "data", 5), session());
  EXPECT_EQ(dir_.names(), std::vector<std::string>{"data"});
}

TEST_F(SessionFileTest, APlainFileOfAnOlderBuildStillReads) {
  test::put_file(file(), R"({"cloud_base_url":"https://cloud.example","access_token":"at_plain","refresh_token":"rt_plain","lease":)" +
                             lease_json() + "}");
  EXPECT_EQ(read_cloud_session_file(dir_ / "data", 5), session("at_plain", "rt_plain"));
  // Without a refresh token, and in the array form of the record.
  test::put_file(file(), R"({"cloud_base_url":"https://cloud.example","access_token":"at_plain","lease":)" + lease_json() + "}");
  // A missing refresh token reads as an empty string and does not count as damage, unlike a
  // missing base URL or lease.
  EXPECT_EQ(read_cloud_session_file(dir_ / "data", 5), session("at_plain", ""));
  // In the array form the fields are known by position alone: base URL, access token, refresh
  // token, lease.
  test::put_file(file(), R"(["https://cloud.example","at_plain","rt_plain",)" + lease_json() + "]");
  EXPECT_EQ(read_cloud_session_file(dir_ / "data", 5), session("at_plain", "rt_plain"));
  EXPECT_FALSE(read_cloud_session_file(dir_ / "empty", 5));  // no file: no session, nothing kept aside
  EXPECT_FALSE(std::filesystem::exists(dir_ / "empty"));
}

TEST_F(SessionFileTest, ADamagedFileIsKeptAsideAndReadsAsNone) {
  const std::string lease = lease_json();
  // Carries the sealed prefix but made-up content, so it is taken as a sealed token, fails to
  // open, and must not be passed on as a plain one.
  const std::string sealed_garbage = std::string(e2ee::kSealedPrefix) + std::string(24, '0') + ":" + std::string(40, '1');
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "{\"cloud_base_url\":"},
      {"no lease", R"({"cloud_base_url":"https://c","access_token":"a"})"},
      {"null lease", R"({"cloud_base_url":"https://c","access_token":"a","lease":null})"},
      {"no base", R"({"access_token":"a","lease":)" + lease + "}"},
      {"repeated key", R"({"cloud_base_url":"https://c","cloud_base_url":"https://d","access_token":"a","lease":)" + lease + "}"},
      {"token that does not open", R"({"cloud_base_url":"https://c","access_token":")" + sealed_garbage + R"(","lease":)" + lease + "}"},
      {"not UTF-8", "{\"cloud_base_url\":\"\xff\"}"},
      {"too large", std::string(kMaxCloudSessionBytes + 1, ' ')},
  };
  std::uint64_t now = 1'000;
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    test::put_file(file(), text);
    // A new time for each case gives each copy its own name; the first case ends up in
    // "cloud_session.json.damaged-1001".
    ++now;
    EXPECT_FALSE(read_cloud_session_file(dir_ / "data", now));
    const auto aside = dir_ / "data" / ("cloud_session.json.damaged-" + std::to_string(now));
    // The copy keeps the damaged bytes unchanged, and the original name is free again for the next
    // save.
    EXPECT_EQ(test::slurp(aside), text);
    EXPECT_FALSE(std::filesystem::exists(file()));
  }
}

TEST_F(SessionFileTest, ConcurrentSavesLeaveOneWholeFileAndNoTemporaryOne) {
  ASSERT_TRUE(write_cloud_session_file(dir_ / "data", session()));  // the master key exists before the race
  std::vector<std::thread> writers;
  // Both threads write the same refresh tokens in the same order and differ only in the access
  // token.
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([this, w] {
      for (int i = 0; i < 25; ++i) {
        const auto s = session("at_" + std::to_string(w), "rt_" + std::to_string(i));
        EXPECT_TRUE(write_cloud_session_file(dir_ / "data", s));
      }
    });
  }
  for (auto& t : writers) t.join();
  const auto got = read_cloud_session_file(dir_ / "data", 5);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->access_token == "at_0" || got->access_token == "at_1") << got->access_token;
  // Whichever thread saves last, its final save has i = 24, so "rt_24" is certain while the access
  // token may come from either.
  EXPECT_EQ(got->refresh_token, "rt_24");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "data")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The directory must hold just the master key and the session file, so a leftover temporary file
  // from any of the 51 saves would show up here.
  EXPECT_EQ(names, (std::vector<std::string>{".host_pin_master.key", "cloud_session.json"}));
}

TEST_F(SessionFileTest, RemovingIsQuietWhenThereIsNothing) {
  // At this point not even the "data" directory exists, and the call must still return normally.
  remove_cloud_session_file(dir_ / "data");
  ASSERT_TRUE(write_cloud_session_file(dir_ / "data", session()));
  remove_cloud_session_file(dir_ / "data");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace tavo::remote::cloud::trust_session_file_tests
