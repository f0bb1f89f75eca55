// Who the device is, stored before the start goes on: every part made where it is missing,
// kept where it is there, and nothing left half made when one part cannot be stored.
#include "app/startup/device_identity.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "app/state/remote_app_state.hpp"
#include "remote/e2ee/identity.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::startup {
namespace {

namespace fs = std::filesystem;

constexpr const char* kParts[] = {"device-id.txt", ".host_pin_master.key", "host_ed25519.key",
                                  "controller_ed25519.key"};

std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const char* part : kParts) out[part] = test::slurp(dir / part);
  return out;
}

TEST(DeviceIdentity, AFreshDirectoryGetsEveryPartOnceAndKeepsThem) {
  test::TempDir dir("tavo-identity");
  ASSERT_TRUE(store_device_identity(dir.path()));
  for (const char* part : kParts) {
    SCOPED_TRACE(part);
    EXPECT_EQ(test::mode_of(dir / part), 0600u);
  }
  EXPECT_TRUE(read_device_id(dir.path()).value_or("").starts_with("tcremote-"));
  EXPECT_EQ(test::slurp(dir / "host_ed25519.key").size(), 32u);
  const auto first = contents(dir.path());
  // A second start keeps who the device is, and its loaders find the same keys.
  ASSERT_TRUE(store_device_identity(dir.path()));
  EXPECT_EQ(contents(dir.path()), first);
  const auto key = remote::e2ee::HostIdentityKeypair::load_or_generate(dir.path());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(contents(dir.path()), first);
}

// One part that cannot be stored: the start is refused naming it, and the parts this call
// made go again, so that the next start makes the identity whole.
TEST(DeviceIdentity, APartThatCannotBeStoredLeavesNothingHalf) {
  for (const char* blocked : kParts) {
    SCOPED_TRACE(blocked);
    test::TempDir dir("tavo-identity");
    // A folder full of something where the part's temporary file would be renamed to.
    fs::create_directories(dir / blocked / "in-the-way");
    const auto stored = store_device_identity(dir.path());
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().starts_with("IDENTITY_NOT_STORED: this device's identity cannot be stored: " +
                                           (dir / blocked).string()))
        << stored.error();
    EXPECT_EQ(dir.names(), std::vector<std::string>{blocked}) << "nothing else made";
  }
}

// Parts stored before are never replaced; a damaged one is kept aside for a new one.
TEST(DeviceIdentity, PartsThereAreKeptAndADamagedKeyIsKeptAside) {
  test::TempDir dir("tavo-identity");
  test::put_file(dir / "device-id.txt", "tcremote-000011112222\n");
  test::put_file(dir / "controller_ed25519.key", "not a key");
  ASSERT_TRUE(store_device_identity(dir.path()));
  EXPECT_EQ(test::slurp(dir / "device-id.txt"), "tcremote-000011112222\n");
  EXPECT_EQ(test::slurp(dir / "controller_ed25519.key").size(), 32u);
  const auto kept = test::names_starting_with(dir.path(), "controller_ed25519.key.damaged-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test::slurp(dir / kept[0]), "not a key");
}

}  // namespace
}  // namespace tavo::app::startup
