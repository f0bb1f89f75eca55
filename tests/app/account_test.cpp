// The account file: what each kind of file loads as, the exact written form, the tokens
// kept out of every written form, and what saving does besides writing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "account_fixture.hpp"
#include "app/state/account.hpp"
#include "app/state/cloud_seams.hpp"
#include "app/state/data_dir.hpp"
#include "json/writer.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::account_tests {
namespace {

using test::signed_in_account;
using test::TempDir;

constexpr std::string_view kSignedInFile = R"({
  "signed_in": true,
  "email": "ana@example.com",
  "display_name": "Ana \"Ñ\"",
  "avatar": null,
  "cloud_url": "https://cloud.example.com",
  "device_id": "tcremote-0123456789ab",
  "lease": {
    "lease_id": "lease-1",
    "user_id": "u-1",
    "email": "ana@example.com",
    "device_id": "tcremote-0123456789ab",
    "node_kind": "linux_desktop",
    "display_name": "Ana's PC",
    "os_platform": "linux",
    "public_key_hex": "ab12",
    "policy": {
      "max_sessions": 2,
      "relay": {
        "official": true
      }
    },
    "issued_at_ms": 1700000000000,
    "expires_at_ms": 1700086400000,
    "signature_hex": "cd34"
  },
  "cloud_online": true,
  "cloud_error": null,
  "trust_mode": "trusted",
  "temp_idle_timeout_mins": 30
})";

constexpr std::string_view kDefaultFile = R"({
  "signed_in": false,
  "email": null,
  "display_name": null,
  "avatar": null,
  "cloud_url": null,
  "device_id": "",
  "lease": null,
  "cloud_online": false,
  "cloud_error": null,
  "trust_mode": "trusted",
  "temp_idle_timeout_mins": 30
})";

AccountSessionView without_tokens(AccountSessionView a) {
  a.access_token.reset();
  a.refresh_token.reset();
  return a;
}

TEST(AccountFile, WritesTheIndentedFileWithoutTokens) {
  EXPECT_EQ(account_file_text(signed_in_account()), kSignedInFile);
  EXPECT_EQ(account_file_text(AccountSessionView{}), kDefaultFile);

  const std::string compact = write_account_json(signed_in_account());
  EXPECT_TRUE(compact.starts_with(R"({"signed_in":true,"email":"ana@example.com",)")) << compact;
  EXPECT_TRUE(compact.ends_with(R"("cloud_error":null,"trust_mode":"trusted","temp_idle_timeout_mins":30})"))
      << compact;
  // The sorted tree form, as a record that embeds the account writes it.
  const std::string tree = json::serialize_value_text(json::write_value(signed_in_account()));
  EXPECT_TRUE(tree.starts_with(R"({"avatar":null,"cloud_error":null,)")) << tree;
  for (const auto& text : {compact, account_file_text(signed_in_account()), tree}) {
    EXPECT_EQ(text.find("access"), std::string::npos) << text;
    EXPECT_EQ(text.find("refresh"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

TEST(AccountFile, LoadsEachKindOfFile) {
  AccountSessionView minimal;
  minimal.signed_in = true;
  AccountSessionView with_tokens = minimal;
  with_tokens.access_token = "a";
  with_tokens.refresh_token = "r";
  AccountSessionView largest = minimal;
  largest.temp_idle_timeout_mins = 4294967295u;
  AccountSessionView temporary = minimal;
  temporary.trust_mode = "temporary";
  temporary.temp_idle_timeout_mins = 5;
  const AccountSessionView defaults;

  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    AccountSessionView want;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, defaults},
      {"written file", std::string(kSignedInFile), without_tokens(signed_in_account())},
      {"only signed_in", R"({"signed_in":true})", minimal},
      {"without signed_in", R"({"email":"a@b.c","device_id":"d"})", defaults},
      {"tokens are read", R"({"access_token":"a","signed_in":true,"refresh_token":"r"})", with_tokens},
      {"null optionals", R"({"signed_in":true,"email":null,"lease":null,"access_token":null})", minimal},
      {"unknown nested key", R"({"later":{"a":[1,{"b":null}]},"signed_in":true})", minimal},
      {"largest time-out", R"({"signed_in":true,"temp_idle_timeout_mins":4294967295})", largest},
      {"temporary sign-in", R"({"signed_in":true,"trust_mode":"temporary","temp_idle_timeout_mins":5})", temporary},
      {"white space around", " \n\t{\"signed_in\":true}\r\n ", minimal},
      {"time-out -1", R"({"signed_in":true,"temp_idle_timeout_mins":-1})", defaults},
      {"time-out 2^32", R"({"signed_in":true,"temp_idle_timeout_mins":4294967296})", defaults},
      {"time-out 1.5", R"({"signed_in":true,"temp_idle_timeout_mins":1.5})", defaults},
      {"time-out null", R"({"signed_in":true,"temp_idle_timeout_mins":null})", defaults},
      {"signed_in null", R"({"signed_in":null})", defaults},
      {"device_id null", R"({"signed_in":true,"device_id":null})", defaults},
      {"cloud_online null", R"({"signed_in":true,"cloud_online":null})", defaults},
      {"trust_mode null", R"({"signed_in":true,"trust_mode":null})", defaults},
      {"email a number", R"({"signed_in":true,"email":7})", defaults},
      {"malformed lease", R"({"signed_in":true,"lease":{"lease_id":"l"}})", defaults},
      {"repeated key", R"({"signed_in":true,"email":"a","email":"a"})", defaults},
      {"repeated token", R"({"signed_in":true,"access_token":"a","access_token":"a"})", defaults},
      {"text after", R"({"signed_in":true} {})", defaults},
      {"array form", R"([true])", defaults},
      {"not UTF-8", "{\"signed_in\":true,\"email\":\"\xff\"}", defaults},
      {"not UTF-8 where skipped", "{\"signed_in\":true,\"later\":\"\xc3(\"}", defaults},
      {"empty file", "", defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir{"tavo-account"};
    if (c.text) test::put_file(dir / "account.json", *c.text);
    EXPECT_EQ(load_account(dir.path()), c.want);
  }
}

TEST(AccountFile, RefusalsSayWhatAndWhere) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  constexpr Case kCases[] = {
      {R"({"email":"a"})", "missing field `signed_in` at line 1 column 13"},
      {R"({"signed_in":true,"signed_in":true})", "duplicate field `signed_in` at line 1 column 29"},
      {R"({"signed_in":true,"temp_idle_timeout_mins":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 53"},
      {R"({"signed_in":true,"temp_idle_timeout_mins":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 45"},
      {R"([true])", "invalid type: sequence, expected struct AccountSessionView at line 1 column 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto read = read_account_json(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(AccountFile, SavingStoresOwnerOnly) {
  TempDir dir{"tavo-account"};
  save_account(dir.path(), signed_in_account());
  EXPECT_EQ(test::slurp(dir / "account.json"), kSignedInFile);
  EXPECT_EQ(test::mode_of(dir / "account.json"), 0600u);
  EXPECT_EQ(cloud_authority_cache_dir(), dir.path());
  EXPECT_EQ(load_account(dir.path()), without_tokens(signed_in_account()));
  EXPECT_EQ(dir.names(), std::vector<std::string>{"account.json"}) << "no temporary file is left";

  save_account(dir.path(), AccountSessionView{});
  EXPECT_EQ(test::slurp(dir / "account.json"), kDefaultFile);
}

TEST(AccountFile, AFailedWriteKeepsTheOldFile) {
  TempDir dir{"tavo-account"};
  test::put_file(dir / "account.json", kDefaultFile);
  // A data directory that is a file cannot hold anything.
  const auto not_a_dir = dir / "account.json";
  save_account(not_a_dir, signed_in_account());
  EXPECT_EQ(cloud_authority_cache_dir(), not_a_dir);
  EXPECT_EQ(test::slurp(not_a_dir), kDefaultFile) << "the old file stays";
}

TEST(DataDirectory, ComesFromTheEnvironment) {
  TempDir dir{"tavo-account"};
  const auto wanted = dir / "nested" / "data";
  const char* before = std::getenv("TAVO_REMOTE_DATA_DIR");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ASSERT_EQ(::setenv("TAVO_REMOTE_DATA_DIR", wanted.c_str(), 1), 0);
  EXPECT_EQ(resolve_remote_data_dir(), wanted);
  EXPECT_TRUE(std::filesystem::is_directory(wanted));
  if (saved) {
    ::setenv("TAVO_REMOTE_DATA_DIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TAVO_REMOTE_DATA_DIR");
  }
  EXPECT_EQ(default_trust_mode_str(), "trusted");
}

TEST(DataDirectory, BookmarksAreSavedThroughTheVault) {
  TempDir dir{"tavo-account"};
  const std::vector<remote::vault::SavedHostBookmark> hosts = {
      {"host-1", "Office PC", "10.0.0.5:17582", "1234", std::nullopt}};
  save_bookmarks(dir.path(), hosts);
  EXPECT_EQ(remote::vault::load_saved_host_bookmarks(dir.path()), hosts);
  EXPECT_EQ(test::slurp(dir / "hosts.json").find("1234"), std::string::npos) << "the PIN is sealed";
}

}  // namespace
}  // namespace tavo::app::account_tests
