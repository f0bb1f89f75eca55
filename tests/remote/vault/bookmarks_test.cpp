/*
 * Runs the saved host list through real files in temporary directories. A load returns the
 * bookmarks with their PINs opened and trimmed, and it may also rewrite the file so that plain
 * PINs are stored sealed; a save writes the list from scratch. Warnings reach the tests through a
 * log receiver installed once for the process, so a test that counts them clears the collected
 * lines just before the load it watches.
 */
#include "remote/vault/bookmarks.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "remote/e2ee/at_rest.hpp"
#include "remote/vault/master_key.hpp"
#include "remote/vault/pin.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::vault {
namespace {

// Collects the warnings of the vault.
class Warnings : public log::Receiver {
 public:
  bool enabled(log::Level level, std::string_view target) const noexcept override {
    // The target is compared as a whole, so a warning logged under a longer or shorter target is
    // not collected.
    return level >= log::Level::warn && target == "tavo::remote::vault";
  }
  void receive(const log::Event& e) noexcept override {
    std::string line;
    // Flattens an event to one string: a field host_id with value h9 becomes "host_id=h9;", so a
    // single comparison checks names, values and their order.
    for (const auto& f : e.fields) line.append(f.name).append("=").append(f.value.as_text()).append(";");
    lines.push_back(line);
  }
  std::vector<std::string> lines;
};

Warnings& warnings() {
  static Warnings w;
  // The initialiser of a local static runs on the first call only, so the receiver is installed
  // once. It stays installed after the test that asked for it ends, hence w is static too.
  static const bool installed = log::set_receiver(w);
  (void)installed;
  return w;
}

TEST(SavedHosts, PlainPinsAreSealedOnceAndBlankPinsDropped) {
  test::TempDir dir("tavo-hosts");
  test::put_file(dir / kSavedHostsFile,
                 R"([{"host_id":"h1","host_name":"Desk","addr":"10.0.0.2:7000","security_pin":" 4821 ","x":1},)"
                 R"( {"host_id":"h2","host_name":"Lab","addr":"lab","security_pin":"   ","host_identity_pubkey_hex":null}])");
  const auto loaded = load_saved_host_bookmarks(dir.path());
  // ASSERT rather than EXPECT, because the lines below index the first two elements.
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].security_pin, "4821");
  EXPECT_FALSE(loaded[1].security_pin);
  EXPECT_FALSE(loaded[1].host_identity_pubkey_hex);

  // Rewritten with the PIN sealed, pretty-printed, 0600, no lock file left.
  const std::string file = test::slurp(dir / kSavedHostsFile);
  EXPECT_TRUE(file.starts_with("[\n  {\n    \"host_id\": \"h1\",\n    \"host_name\": \"Desk\",\n"))
      << file;
  // Only the start of the envelope is matched; the rest depends on the master key made for this
  // directory.
  EXPECT_NE(file.find("\"security_pin\": \"enc:v1:"), std::string::npos);
  EXPECT_EQ(file.find("4821"), std::string::npos);
  EXPECT_EQ(test::mode_of(dir / kSavedHostsFile), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / ".migrate.lock"));

  // The second load opens it and does not write again.
  EXPECT_EQ(load_saved_host_bookmarks(dir.path()), loaded);
  EXPECT_EQ(test::slurp(dir / kSavedHostsFile), file);
}

TEST(SavedHosts, SaveWritesOnlyWhatIsThere) {
  test::TempDir dir("tavo-hosts");
  save_saved_host_bookmarks(dir.path(), {{"h", "n", "a", std::nullopt, std::nullopt},
                                         {"k", "m", "b", "  ", "ab12"}});
  // Absent values are left out rather than written as null. The blank PIN of the second bookmark
  // counts as absent, while its public key is still written.
  EXPECT_EQ(test::slurp(dir / kSavedHostsFile),
            "[\n  {\n    \"host_id\": \"h\",\n    \"host_name\": \"n\",\n    \"addr\": \"a\"\n  },\n"
            "  {\n    \"host_id\": \"k\",\n    \"host_name\": \"m\",\n    \"addr\": \"b\",\n"
            "    \"host_identity_pubkey_hex\": \"ab12\"\n  }\n]");
  EXPECT_FALSE(std::filesystem::exists(dir / kMasterKeyFile));  // no PIN, no key
}

TEST(SavedHosts, UnreadablePinsAreDroppedWithAWarningDamagedFilesKeptAside) {
  auto& w = warnings();
  test::TempDir dir("tavo-hosts");
  // Sealed under 32 bytes of value 1. The directory starts without a master key, so the load works
  // with another key and authentication of this PIN fails.
  const std::string foreign = e2ee::seal_secret_at_rest(std::vector<std::uint8_t>(32, 1), "9").value();
  const std::string content = R"([{"host_id":"h9","host_name":"n","addr":"a","security_pin":")" +
                              foreign + "\"}]";
  test::put_file(dir / kSavedHostsFile, content);
  w.lines.clear();
  const auto loaded = load_saved_host_bookmarks(dir.path());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_FALSE(loaded[0].security_pin);
  ASSERT_EQ(w.lines.size(), 1u);
  EXPECT_EQ(w.lines[0],
            "message=failed to decrypt saved host PIN; clearing unreadable entry;host_id=h9;"
            "error=ChaCha20-Poly1305 vault authentication failed;");
  EXPECT_EQ(test::slurp(dir / kSavedHostsFile), content);  // not rewritten for that alone

  // A bookmark without "addr" makes the whole file unreadable: empty, the file kept aside.
  const std::string no_addr = R"([{"host_id":"h","host_name":"n"}])";
  test::put_file(dir / kSavedHostsFile, no_addr);
  EXPECT_TRUE(load_saved_host_bookmarks(dir.path()).empty());
  bool kept = false;
  // The ending after "damaged-" is not fixed, so the file is found by its prefix and then by its
  // exact content, which shows that nothing in it was altered.
  for (const auto& name : dir.names())
    kept |= name.starts_with("hosts.json.damaged-") && test::slurp(dir / name) == no_addr;
  EXPECT_TRUE(kept);
  EXPECT_TRUE(load_saved_host_bookmarks(dir / "missing").empty());
}

}  // namespace
}  // namespace tavo::remote::vault
