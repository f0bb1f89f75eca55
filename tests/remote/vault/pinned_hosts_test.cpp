/*
 * Checks the store that remembers one identity key for each host: the first key seen is pinned,
 * and a different one is refused until the pin is removed. A store must be loaded from a directory
 * before it accepts anything; from then on changes go to a file sealed with that directory's
 * master key. The tests look at both sides, the answers from memory and the opened file. They also
 * separate damaged content, which is set aside and read as empty, from content that cannot be read
 * at all, which makes the store refuse.
 */
#include "remote/vault/pinned_hosts.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "remote/e2ee/at_rest.hpp"
#include "remote/e2ee/identity.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::vault {
namespace {

namespace fs = std::filesystem;

std::string fresh_key_hex() { return hex_encode(ed25519_generate().value().public_key); }

// Changes only the hex letters; 32 is the ASCII distance between the cases, so 'a' (97) becomes
// 'A' (65) and digits stay as they are.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 32);
  return s;
}

class PinnedHosts : public ::testing::Test {
 protected:
  std::string file_text() { return test::slurp(dir_ / kPinnedHostsFile); }
  // The store's file opened with the directory's master key.
  std::string plain_file() {
    // Loads the key from the same directory as the store does, so the two agree. If the text does
    // not open, it is returned with a prefix, and the comparison then fails with the content
    // visible.
    const auto key = load_or_create_master_key(dir_.path()).value();
    return e2ee::open_secret_at_rest(key, file_text()).value_or("not sealed: " + file_text());
  }
  // GoogleTest builds a new fixture object for each test, so every test starts with its own
  // directory and a store that is not yet loaded.
  test::TempDir dir_{"tavo-pins"};
  PinnedHostStore store_;
};

TEST_F(PinnedHosts, PinsOnFirstUseAndRefusesAChangedKey) {
  store_.load(dir_.path());
  const std::string key = fresh_key_hex(), other = fresh_key_hex();
  ASSERT_TRUE(store_.verify_or_pin("host-1", upper(key), std::nullopt));
  EXPECT_EQ(store_.get(" host-1 "), key);  // stored lower case, looked up trimmed
  EXPECT_TRUE(e2ee::is_sealed_secret_at_rest(file_text()));
  EXPECT_EQ(plain_file(), "{\"host-1\":\"" + key + "\"}");
  EXPECT_EQ(test::mode_of(dir_ / kPinnedHostsFile), 0600u);

  // The same key again succeeds without writing the file.
  const std::string before = file_text();
  ASSERT_TRUE(store_.verify_or_pin("  host-1", key, std::nullopt));
  EXPECT_EQ(file_text(), before);

  auto changed = store_.verify_or_pin("host-1", other, std::nullopt);
  ASSERT_FALSE(changed);
  EXPECT_EQ(error_code(changed.error()), "HOST_IDENTITY_MISMATCH");
  const std::string old_fp = e2ee::ed25519_pubkey_fingerprint(key);
  const std::string new_fp = e2ee::ed25519_pubkey_fingerprint(other);
  // old is the pinned fingerprint and new the one just presented; the bracketed part must be the
  // very end of the message.
  EXPECT_TRUE(changed.error().ends_with("[HOST_KEY_CHANGED host=host-1 old=" + old_fp +
                                        " new=" + new_fp + "]"))
      << changed.error();
  EXPECT_NE(changed.error().find("原指纹 " + old_fp + " -> 现指纹 " + new_fp), std::string::npos);
  // The refusal must leave the pin as it was, or a second attempt with the changed key would
  // succeed.
  EXPECT_EQ(store_.get("host-1"), key);

  // Host ids are exact apart from surrounding white space.
  EXPECT_TRUE(store_.verify_or_pin("HOST-1", other, std::nullopt));
  // After removal the new key is taken.
  store_.remove("host-1");
  EXPECT_TRUE(store_.verify_or_pin("host-1", other, std::nullopt));
  EXPECT_EQ(store_.get("host-1"), other);

  // Another store loading the file sees the same pins.
  PinnedHostStore again;
  again.load(dir_.path());
  EXPECT_EQ(again.get("host-1"), other);
  // HOST-1 was pinned above as a host of its own, so it has its own entry in the file.
  EXPECT_EQ(again.get("HOST-1"), other);
}

TEST_F(PinnedHosts, RefusesBadKeysAndAnExpectedKeyMismatchFirst) {
  store_.load(dir_.path());
  const std::string key = fresh_key_hex(), other = fresh_key_hex();
  const std::string invalid = "HOST_IDENTITY_MISMATCH: 被控端未返回有效的 Ed25519 主机身份公钥";
  struct Case {
    const char* name;
    std::string host, presented;
    std::optional<std::string> expected;
    std::string error;  // empty: accepted
  };
  // The cases also fix the order of the checks. A malformed key is refused even for an empty host,
  // which would otherwise pass, and a differing expected key is refused before a never-seen host
  // gets pinned. The small-order key is 64 proper hex digits, so length and digits alone do not
  // catch it: it encodes the point with y = 1, the identity of the curve.
  const Case cases[] = {
      {"63 digits", "h", key.substr(1), std::nullopt, invalid},
      {"non-hex digit", "h", "g" + key.substr(1), std::nullopt, invalid},
      {"63 digits, empty host", "", key.substr(1), std::nullopt, invalid},
      {"small-order key", "h", "01" + std::string(62, '0'), std::nullopt, invalid},
      {"expected key differs, never-seen host", "new-host", key, other,
       "HOST_IDENTITY_MISMATCH: 被控设备公钥指纹不匹配（期望 " + e2ee::ed25519_pubkey_fingerprint(other) +
           "，实际 " + e2ee::ed25519_pubkey_fingerprint(key) + "），已自动阻断疑似中间人劫持连接！"},
      {"expected key of another length is ignored", "h2", key, "abc", ""},
      {"expected key in upper case", "h3", key, upper(key), ""},
      {"blank host pins nothing", "  ", key, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional string is turned into an optional view of the same text, which stays alive in
    // the case table during the call.
    auto r = store_.verify_or_pin(c.host, c.presented,
                                  c.expected ? std::optional<std::string_view>(*c.expected)
                                             : std::nullopt);
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
  }
  // A refused first contact must leave no pin behind, or the next call would compare against a key
  // that was rejected.
  EXPECT_FALSE(store_.get("new-host"));
  EXPECT_FALSE(store_.get("h"));
  // Just the two accepted cases with a real host name are in the file; the blank host was accepted
  // too but left no entry.
  EXPECT_EQ(plain_file(), "{\"h2\":\"" + key + "\",\"h3\":\"" + key + "\"}");
}

TEST_F(PinnedHosts, FailsClosedWhenNotLoadedOrUnreadable) {
  const std::string key = fresh_key_hex();
  // Without loaded pins the store cannot tell a new host from a changed one. Treating the host as
  // new would accept any key, so it refuses.
  auto not_loaded = store_.verify_or_pin("h", key, std::nullopt);
  ASSERT_FALSE(not_loaded);
  EXPECT_EQ(error_code(not_loaded.error()), "HOST_KEY_STORE_UNAVAILABLE");

  // A store file that exists but cannot be read (here a folder): refused, and left alone.
  fs::create_directories(dir_ / kPinnedHostsFile);
  store_.load(dir_.path());
  auto unreadable = store_.verify_or_pin("h", key, std::nullopt);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(error_code(unreadable.error()), "HOST_KEY_STORE_UNAVAILABLE");
  EXPECT_TRUE(fs::is_directory(dir_ / kPinnedHostsFile));

  // A sealed file whose key cannot be read: refused too.
  fs::remove(dir_ / kPinnedHostsFile);
  // The prefix marks the content as sealed, so the load needs the master key.
  test::put_file(dir_ / kPinnedHostsFile, "enc:v1:00:00");
  // Clears the name in case a key file exists, so that a directory can take its place and make the
  // key unreadable.
  fs::remove(dir_ / kMasterKeyFile);
  fs::create_directories(dir_ / kMasterKeyFile);
  store_.load(dir_.path());
  EXPECT_FALSE(store_.verify_or_pin("h", key, std::nullopt));
}

TEST_F(PinnedHosts, LegacyPlainDamagedAndForeignFiles) {
  const std::string key = fresh_key_hex();
  // Plain JSON of older versions: read, members with bad keys dropped, sealed on change.
  test::put_file(dir_ / kPinnedHostsFile,
                 "{\" a \":\"" + upper(key) + "\",\"b\":\"short\",\"  \":\"" + key + "\"}");
  store_.load(dir_.path());
  // The member name " a " is trimmed and its upper-case key is stored in lower case, as if it had
  // been pinned normally.
  EXPECT_EQ(store_.get("a"), key);
  EXPECT_FALSE(store_.get("b"));
  store_.remove("not-pinned");
  EXPECT_FALSE(e2ee::is_sealed_secret_at_rest(file_text()));  // nothing removed, not written
  store_.remove("a");
  // Removing a real pin rewrites the whole file from memory, sealed. The members dropped while
  // loading do not come back, so an empty object remains.
  EXPECT_EQ(plain_file(), "{}");

  struct Case {
    const char* name;
    std::string content;
  };
  // One non-string member spoils the whole file, whereas a string that is no valid key costs just
  // its own member, as "b" above. The last case differs from an unreadable master key: here a key
  // can be had but does not open the content, so the file counts as damaged instead of making the
  // store refuse.
  const Case damaged[] = {
      {"array", "[\"" + key + "\"]"},
      {"non-string member", "{\"a\":1}"},
      {"trailing text", "{} x"},
      {"sealed under another key",
       e2ee::seal_secret_at_rest(std::vector<std::uint8_t>(32, 9), "{}").value()},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("tavo-pins");
    test::put_file(dir / kPinnedHostsFile, c.content);
    PinnedHostStore store;
    store.load(dir.path());
    // Read as empty, the damaged file kept aside; the first pin writes a new file.
    ASSERT_TRUE(store.verify_or_pin("h", key, std::nullopt));
    // The copy is looked for by prefix, as its full name is not fixed, and must hold the old
    // content unchanged.
    bool kept = false;
    for (const auto& name : dir.names()) {
      if (name.starts_with(std::string(kPinnedHostsFile) + ".damaged-")) {
        kept = true;
        EXPECT_EQ(test::slurp(dir / name), c.content);
      }
    }
    EXPECT_TRUE(kept);
    EXPECT_TRUE(e2ee::is_sealed_secret_at_rest(test::slurp(dir / kPinnedHostsFile)));
  }
}

TEST_F(PinnedHosts, LoadedStorePinsReadsAndForgets) {
  const std::string key = fresh_key_hex();
  PinnedHostStore store;
  store.load(dir_.path());
  ASSERT_TRUE(store.verify_or_pin("g", key, std::nullopt));
  // A new pin is visible through get at once, without loading the file again, and so is its
  // removal below.
  EXPECT_EQ(store.get("g"), key);
  store.remove("g");
  EXPECT_FALSE(store.get("g"));
}

}  // namespace
}  // namespace tavo::remote::vault
