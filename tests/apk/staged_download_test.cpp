/*
 * Writes files and folders into a temporary folder, passes them to describe_staged_download() and
 * checks the size and digest it reports or the error text it gives. The flag beside the path
 * decides whether a failure also removes what lies there.
 */
#include "apk/staged_download.hpp"

#include <gtest/gtest.h>

#include "apk/sha256.hpp"
#include "fixtures.hpp"

namespace tavo::apk {
namespace {

TEST(StagedDownload, LengthAndDigest) {
  apk_test::TempDir dir;
  const auto file = dir / "staged.bin";
  apk_test::write_file(file, std::string(300'000, 'x'));
  const auto facts = describe_staged_download({file, true});
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ(facts->size_bytes, 300'000u);
  // The digest must equal that of the plain file reader over the same file.
  EXPECT_EQ(facts->sha256, *sha256_file_hex(file));
  EXPECT_TRUE(std::filesystem::exists(file));  // success leaves removal to the caller
}

TEST(StagedDownload, FailuresRemoveTemporaryFiles) {
  apk_test::TempDir dir;
  struct Case {
    std::string_view what;
    bool make_folder;
    bool temporary;
    std::string_view error;
  };
  const Case cases[] = {
      {"missing", false, true, "unable to stat remote file: No such file or directory"},
      {"a folder, temporary", true, true, "unable to hash remote file: Is a directory"},
      {"a folder, kept", true, false, "unable to hash remote file: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir / "staged";
    if (c.make_folder) std::filesystem::create_directory(path);
    const auto facts = describe_staged_download({path, c.temporary});
    ASSERT_FALSE(facts);
    EXPECT_EQ(facts.error(), c.error);
    // Of the three rows, just the folder that is not temporary still exists after the failure.
    EXPECT_EQ(std::filesystem::exists(path), c.make_folder && !c.temporary);
    // Clears the kept folder so that rows can be reordered; removing an absent path is no error.
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace tavo::apk
