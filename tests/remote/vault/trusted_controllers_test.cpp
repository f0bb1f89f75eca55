#include "remote/vault/trusted_controllers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <stdexcept>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "json/read_record.hpp"
#include "json/writer.hpp"
#include "remote/e2ee/at_rest.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::vault {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kTrustedAtMs = 1'760'000'000'000;
constexpr std::uint64_t kDay = 86'400'000;

std::string fresh_key() { return hex_encode(ed25519_generate().value().public_key); }

class TrustedVault : public ::testing::Test {
 protected:
  std::unique_ptr<TrustedControllerVault> open() {
    auto v = TrustedControllerVault::load_or_create(dir_.path());
    if (!v) throw std::runtime_error(v.error());
    return std::move(*v);
  }
  std::string file_text() { return test::slurp(dir_ / kTrustedControllersFile); }
  // The entries on disk, in list order.
  std::vector<TrustedControllerEntry> on_disk() {
    const auto key = load_or_create_master_key(dir_.path()).value();
    auto plain = e2ee::open_secret_at_rest(key, file_text());
    EXPECT_TRUE(plain) << plain.error();
    return tavo::json::read_json<std::vector<TrustedControllerEntry>>(plain.value_or("[]"))
        .value_or(std::vector<TrustedControllerEntry>{});
  }
  test::TempDir dir_{"tavo-trusted"};
};

TEST_F(TrustedVault, EnrolVerifyAndTheMinuteRuleForWrites) {
  auto vault = open();
  const std::string key = fresh_key();
  auto e = vault->enroll(" ctl-1 ", key, "  Phone  ", " iOS ", {}, kTrustedAtMs);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->controller_id, "ctl-1");
  EXPECT_EQ(e->pubkey_fingerprint.size(), 14u);
  EXPECT_EQ(e->display_name, "Phone");
  EXPECT_EQ(e->platform, "ios");
  EXPECT_EQ(e->allowed_scopes, default_trusted_controller_scopes());
  EXPECT_EQ(e->created_at_ms, kTrustedAtMs);
  EXPECT_EQ(e->expires_at_ms, kTrustedAtMs + 90 * kDay);
  EXPECT_TRUE(e2ee::is_sealed_secret_at_rest(file_text()));
  EXPECT_EQ(test::mode_of(dir_ / kTrustedControllersFile), 0600u);
  EXPECT_EQ(on_disk(), std::vector<TrustedControllerEntry>{*e});

  // Found in upper case with white space; a renewal within the minute stays in memory.
  std::string upper_key = key;
  for (char& c : upper_key) c = static_cast<char>(std::toupper(c));
  const std::string written = file_text();
  auto seen = vault->verify_and_touch("  " + upper_key + "\n", kTrustedAtMs + 59'999);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->last_used_at_ms, kTrustedAtMs + 59'999);
  EXPECT_EQ(file_text(), written);
  ASSERT_TRUE(vault->verify_and_touch(key, kTrustedAtMs + 60'000));
  EXPECT_NE(file_text(), written);
  EXPECT_EQ(on_disk()[0].last_used_at_ms, kTrustedAtMs + 60'000);

  EXPECT_FALSE(vault->verify_and_touch(key.substr(1), kTrustedAtMs + 70'000));
  EXPECT_FALSE(vault->verify_and_touch(key + "0", kTrustedAtMs + 70'000));
  EXPECT_FALSE(vault->verify_and_touch(fresh_key(), kTrustedAtMs + 70'000));

  // Expiry: at exactly "expires_at_ms" the entry is gone, and the purge is written.
  const std::uint64_t expiry = kTrustedAtMs + 60'000 + 90 * kDay;
  EXPECT_EQ(vault->list_active(expiry - 1).size(), 1u);
  EXPECT_FALSE(vault->verify_and_touch(key, expiry));
  EXPECT_TRUE(vault->list_active(expiry).empty());
  EXPECT_TRUE(on_disk().empty());
}

TEST_F(TrustedVault, EnrolmentRulesAndRefusedKeys) {
  auto vault = open();
  const std::string key = fresh_key();
  ASSERT_TRUE(vault->enroll("first-id", key, "Laptop", "linux", {"desktop_view"}, kTrustedAtMs));
  // Re-enrolment with an empty id keeps the id; replaces name, platform, scopes; renews.
  auto again = vault->enroll(" ", key, std::string(100, 'n'), "MacOS", {"*"}, kTrustedAtMs + kDay);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->controller_id, "first-id");
  EXPECT_EQ(again->display_name, std::string(64, 'n'));
  EXPECT_EQ(again->platform, "macos");
  EXPECT_EQ(again->allowed_scopes, std::vector<std::string>{"*"});
  EXPECT_EQ(again->created_at_ms, kTrustedAtMs);
  EXPECT_EQ(again->expires_at_ms, kTrustedAtMs + kDay + 90 * kDay);
  EXPECT_EQ(vault->list_active(kTrustedAtMs + kDay).size(), 1u);

  auto blank_name = vault->enroll("", fresh_key(), "   ", "", {}, kTrustedAtMs);
  ASSERT_TRUE(blank_name);
  EXPECT_EQ(blank_name->display_name, "TaVo Controller");
  auto late = vault->enroll("", fresh_key(), "x", "", {}, std::numeric_limits<std::uint64_t>::max() - 5);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->expires_at_ms, std::numeric_limits<std::uint64_t>::max());

  const char* refused[] = {
      "0200000000000000000000000000000000000000000000000000000000000000",  // no curve point
      "0100000000000000000000000000000000000000000000000000000000000000",  // small order
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // non-canonical
      "zz00000000000000000000000000000000000000000000000000000000000000",
      "02",
  };
  for (const char* k : refused) EXPECT_FALSE(vault->enroll("x", k, "x", "x", {}, kTrustedAtMs)) << k;
}

TEST_F(TrustedVault, FullVaultEvictsTheLeastRecentlyUsed) {
  auto vault = open();
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < kMaxTrustedControllers; ++i) {
    keys.push_back(fresh_key());
    // Entries 10 and 11 share the oldest use; 10 comes first in list order.
    const std::uint64_t used = (i == 10 || i == 11) ? kTrustedAtMs : kTrustedAtMs + 1000 + i;
    ASSERT_TRUE(vault->enroll("c" + std::to_string(i), keys.back(), "n", "p", {}, used));
  }
  const std::string newcomer = fresh_key();
  ASSERT_TRUE(vault->enroll("new", newcomer, "n", "p", {}, kTrustedAtMs + 5000));
  const auto disk = on_disk();
  ASSERT_EQ(disk.size(), kMaxTrustedControllers);
  EXPECT_EQ(disk.back().pubkey_hex, newcomer);
  for (const auto& e : disk) EXPECT_NE(e.controller_id, "c10");
  EXPECT_EQ(disk.front().controller_id, "c11");  // sorted oldest use first
  for (std::size_t i = 1; i < disk.size(); ++i)
    EXPECT_LE(disk[i - 1].last_used_at_ms, disk[i].last_used_at_ms);
  // Listing is newest use first.
  EXPECT_EQ(vault->list_active(kTrustedAtMs + 6000).front().pubkey_hex, newcomer);
}

TEST_F(TrustedVault, RevokeAndClear) {
  auto vault = open();
  EXPECT_EQ(vault->clear_all(kTrustedAtMs), std::size_t{0});
  EXPECT_FALSE(fs::exists(dir_ / kTrustedControllersFile));  // nothing written
  const std::string a = fresh_key(), b = fresh_key();
  ASSERT_TRUE(vault->enroll("Phone-A", a, "a", "p", {}, kTrustedAtMs));
  ASSERT_TRUE(vault->enroll("phone-b", b, "b", "p", {}, kTrustedAtMs));
  const std::string written = file_text();
  EXPECT_EQ(vault->revoke("", kTrustedAtMs), false);
  EXPECT_EQ(vault->revoke("nobody", kTrustedAtMs), false);
  EXPECT_EQ(file_text(), written);
  EXPECT_EQ(vault->revoke(" PHONE-a ", kTrustedAtMs), true);  // id, case ignored
  std::string upper_b = b;
  for (char& c : upper_b) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(vault->revoke(upper_b, kTrustedAtMs), true);  // key, case ignored
  EXPECT_TRUE(vault->list_active(kTrustedAtMs).empty());
  ASSERT_TRUE(vault->enroll("c", a, "a", "p", {}, kTrustedAtMs));
  EXPECT_EQ(vault->clear_all(kTrustedAtMs), std::size_t{1});
  EXPECT_TRUE(on_disk().empty());
}

// A removal the file did not take is said until a write takes it: not once the controller
// is enrolled again, nor once its entry has expired (no start would trust it then).
TEST_F(TrustedVault, RemovalsTheFileDidNotTakeAreSaidUntilSaved) {
  auto vault = open();
  const std::string a = fresh_key(), b = fresh_key(), c = fresh_key();
  ASSERT_TRUE(vault->enroll("a", a, "A", "p", {}, kTrustedAtMs));
  ASSERT_TRUE(vault->enroll("b", b, "B", "p", {}, kTrustedAtMs + kDay));
  ASSERT_TRUE(vault->enroll("c", c, "C", "p", {}, kTrustedAtMs));
  const fs::path file = dir_ / kTrustedControllersFile;
  fs::remove(file);
  fs::create_directories(file / "in-the-way");  // no write succeeds
  const auto names = [&](std::uint64_t now) {
    std::vector<std::string> out;
    for (const auto& e : vault->unsaved_removals(now).entries) out.push_back(e.controller_id);
    return out;
  };
  const auto revoked = vault->revoke("a", kTrustedAtMs);
  ASSERT_FALSE(revoked);
  const auto unsaved = vault->unsaved_removals(kTrustedAtMs);
  EXPECT_EQ(unsaved.error, revoked.error());
  ASSERT_FALSE(vault->revoke("b", kTrustedAtMs));
  ASSERT_FALSE(vault->revoke("c", kTrustedAtMs));
  EXPECT_EQ(names(kTrustedAtMs), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(vault->enroll("c", c, "C", "p", {}, kTrustedAtMs)) << "enrolled again, in force (unsaved)";
  EXPECT_EQ(names(kTrustedAtMs), (std::vector<std::string>{"a", "b"}));
  // 90 days after its last use a is no one a start would trust; b was used a day later.
  EXPECT_EQ(names(kTrustedAtMs + 90 * kDay), std::vector<std::string>{"b"});

  const auto retried = vault->save_unsaved_removals(kTrustedAtMs);
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error(), revoked.error());
  fs::remove_all(file);
  EXPECT_EQ(vault->save_unsaved_removals(kTrustedAtMs), true);
  EXPECT_EQ(names(kTrustedAtMs), std::vector<std::string>{});
  ASSERT_EQ(on_disk().size(), 1u);
  EXPECT_EQ(on_disk()[0].controller_id, "c");
  EXPECT_EQ(vault->save_unsaved_removals(kTrustedAtMs), false) << "nothing waits";
  EXPECT_EQ(vault->unsaved_removals(kTrustedAtMs).error, "");
}

TEST_F(TrustedVault, OlderPlainDamagedAndInMemoryStores) {
  TrustedControllerEntry old{"id", fresh_key(), "FP", "Old", "ios", {"desktop_view"}, kTrustedAtMs, kTrustedAtMs,
                             kTrustedAtMs + kDay};
  std::string plain;
  tavo::json::write_value_text(plain, std::vector<TrustedControllerEntry>{old});
  test::put_file(dir_ / kTrustedControllersFile, plain);
  auto vault = open();
  EXPECT_EQ(vault->list_active(kTrustedAtMs), std::vector<TrustedControllerEntry>{old});
  EXPECT_EQ(file_text(), plain);  // not written at load
  ASSERT_TRUE(vault->enroll("", fresh_key(), "n", "p", {}, kTrustedAtMs));
  EXPECT_TRUE(e2ee::is_sealed_secret_at_rest(file_text()));
  EXPECT_EQ(on_disk().size(), 2u);

  for (const std::string& damaged : {std::string("{\"not\":\"a list\"}"), std::string("enc:v1:zz")}) {
    SCOPED_TRACE(damaged);
    test::TempDir dir("tavo-trusted");
    test::put_file(dir / kTrustedControllersFile, damaged);
    auto v = TrustedControllerVault::load_or_create(dir.path());
    ASSERT_TRUE(v);
    EXPECT_TRUE((*v)->list_active(kTrustedAtMs).empty());
    bool kept = false;
    for (const auto& name : dir.names())
      kept |= name.starts_with(std::string(kTrustedControllersFile) + ".damaged-") &&
              test::slurp(dir / name) == damaged;
    EXPECT_TRUE(kept);
  }

  test::TempDir empty("tavo-trusted");
  auto memory = TrustedControllerVault::in_memory();
  ASSERT_TRUE(memory);
  ASSERT_TRUE((*memory)->enroll("", fresh_key(), "n", "p", {}, kTrustedAtMs));
  EXPECT_EQ((*memory)->list_active(kTrustedAtMs).size(), 1u);
  EXPECT_TRUE(empty.names().empty());

  // The master key cannot be made: the vault cannot be opened.
  test::put_file(empty / "plain", "x");
  auto nowhere = TrustedControllerVault::load_or_create(empty / "plain" / "sub");
  ASSERT_FALSE(nowhere);
}

}  // namespace
}  // namespace tavo::remote::vault
