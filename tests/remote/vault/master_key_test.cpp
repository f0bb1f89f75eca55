/*
 * Covers how a data directory gets its one master key and how PINs are sealed and opened with it.
 * The key tests go through the accepted file forms, damaged content, permission bits and creation
 * by competing processes. The PIN tests build on that: work that needs a key creates it in the
 * given directory, so a missing key file is the proof that a call needed none.
 */
#include "remote/vault/master_key.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "remote/e2ee/at_rest.hpp"
#include "remote/vault/pin.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::vault {
namespace {

namespace fs = std::filesystem;

// Gives the error text when there is no key, so a failed load appears as a readable mismatch in a
// comparison, and a child process can report either outcome through its pipe.
std::string key_hex(const Result<MasterKey>& k) { return k ? hex_encode(k->bytes) : k.error(); }

TEST(MasterKey, CreatedOnceAndReadInBothForms) {
  test::TempDir tmp("tavo-master");
  const auto first = load_or_create_master_key(tmp.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(test::slurp(tmp / kMasterKeyFile).size(), 32u);
  EXPECT_EQ(test::mode_of(tmp / kMasterKeyFile), 0600u);
  EXPECT_EQ(tmp.names(), std::vector<std::string>{kMasterKeyFile});  // no temp, no lock left
  EXPECT_EQ(key_hex(load_or_create_master_key(tmp.path())), key_hex(first));
  // Neither "new" nor "data" exists yet; the load creates the whole path.
  ASSERT_TRUE(load_or_create_master_key(tmp / "new" / "data"));
  EXPECT_EQ(test::mode_of(tmp / "new" / "data"), 0700u);

  // 64 hex digits and a line feed are a key too; reading narrows a wider mode to 0600.
  const std::string hex(64, 'A');
  test::put_file(tmp / kMasterKeyFile, hex + "\n");
  ::chmod((tmp / kMasterKeyFile).c_str(), 0644);
  // The upper-case digits decode to bytes of 0xAA, which hex_encode writes in lower case.
  EXPECT_EQ(key_hex(load_or_create_master_key(tmp.path())), std::string(64, 'a'));
  EXPECT_EQ(test::mode_of(tmp / kMasterKeyFile), 0600u);
  EXPECT_EQ(test::slurp(tmp / kMasterKeyFile), hex + "\n");  // not rewritten
}

TEST(MasterKey, DamagedKeysAreKeptAsideUnreadableOnesReported) {
  // One byte less and one byte more than a raw key. Neither length fits the 64-digit form, so both
  // count as damaged and a new key is made.
  for (std::size_t size : {31u, 33u}) {
    SCOPED_TRACE(size);
    test::TempDir tmp("tavo-master");
    const std::string junk(size, '\x07');
    test::put_file(tmp / kMasterKeyFile, junk);
    auto key = load_or_create_master_key(tmp.path());
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(test::slurp(tmp / kMasterKeyFile).size(), 32u);
    const auto names = tmp.names();
    ASSERT_EQ(names.size(), 2u);
    // The plain key file name is a prefix of the kept file's name and comes first in the list,
    // which leaves the kept file at index 1.
    EXPECT_TRUE(names[1].starts_with(std::string(kMasterKeyFile) + ".damaged-")) << names[1];
    EXPECT_EQ(test::slurp(tmp / names[1]), junk);
  }
  test::TempDir tmp("tavo-master");
  // A key that cannot be read is not the same as a damaged one: replacing it could make everything
  // sealed under it unreadable, so the call must fail and leave the path alone.
  fs::create_directories(tmp / kMasterKeyFile);  // present, but no file to read
  auto key = load_or_create_master_key(tmp.path());
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().starts_with("failed to read ")) << key.error();
  EXPECT_TRUE(fs::is_directory(tmp / kMasterKeyFile));
}

// Several processes make the first key at the same moment: all end with the one key on disk.
TEST(MasterKey, RacingProcessesEndWithOneKey) {
  constexpr int kProcesses = 6;
  for (int round = 0; round < 5; ++round) {
    test::TempDir tmp("tavo-master-race");
    // A pipe used as a starting gate: nothing is written to it, and each child blocks in read
    // until the last write end is closed.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < kProcesses; ++i) {
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child closes its own copy of the gate's write end first, since its read would
      // otherwise never see the end of file. It leaves through _exit, so destructors of objects
      // copied from the parent, such as tmp, do not run in it.
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // all start together
        const std::string hex = key_hex(load_or_create_master_key(tmp.path()));
        (void)!::write(out[1], hex.data(), hex.size());
        ::_exit(0);
      }
      ::close(out[1]);
      children.emplace_back(pid, out[0]);
    }
    ::close(go[0]);
    ::close(go[1]);  // releases every child at once
    std::vector<std::string> keys;
    for (auto [pid, fd] : children) {
      std::string hex;
      char buf[256];
      // Ends at end of file, which arrives when the child exits, because the parent closed its own
      // write end right after the fork.
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) hex.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      int status = 0;
      ::waitpid(pid, &status, 0);
      keys.push_back(hex);
    }
    // The file holds the raw 32 bytes, so they are encoded before comparing. A child that failed
    // sent its error text instead, which cannot match.
    const std::string on_disk = hex_encode(test::slurp(tmp / kMasterKeyFile));
    for (const auto& k : keys) EXPECT_EQ(k, on_disk);
    EXPECT_EQ(tmp.names(), std::vector<std::string>{kMasterKeyFile});
  }
}

TEST(SealedPin, SealOpenAndLegacyPlainPins) {
  test::TempDir tmp("tavo-pin");
  // Blank and plain values make no key.
  EXPECT_EQ(seal_pin(tmp.path(), "   ").value(), "");
  auto plain = open_pin(tmp.path(), " 4821 ");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->pin, "4821");
  // stored_plain marks a PIN that was found unsealed. A blank value holds no PIN and a sealed one
  // needs no change, so both report false below.
  EXPECT_TRUE(plain->stored_plain);
  auto blank = open_pin(tmp.path(), " ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->pin, "");
  EXPECT_FALSE(blank->stored_plain);
  EXPECT_FALSE(fs::exists(tmp / kMasterKeyFile));

  auto sealed = seal_pin(tmp.path(), " 4821 ");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_TRUE(e2ee::is_sealed_secret_at_rest(*sealed));
  EXPECT_EQ(seal_pin(tmp.path(), *sealed).value(), *sealed);  // sealed values stay as they are
  auto opened = open_pin(tmp.path(), *sealed);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->pin, "4821");
  EXPECT_FALSE(opened->stored_plain);

  // Under another directory's (new) key the envelope does not open.
  test::TempDir other("tavo-pin");
  // This directory has no key yet: opening creates one and then fails on authentication, not on a
  // missing key.
  auto foreign = open_pin(other.path(), *sealed);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "ChaCha20-Poly1305 vault authentication failed");
  EXPECT_TRUE(fs::exists(other / kMasterKeyFile));
}

}  // namespace
}  // namespace tavo::remote::vault
