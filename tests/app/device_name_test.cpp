// How this device names itself: the custom-name rule, the detected name's sources in
// order, and the device-name file.

#include <gtest/gtest.h>

#include <string>

#include "app/base/device_name.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::device_name_tests {
namespace {

using test::TempDir;

TEST(DeviceName, CustomNamesAreCleanedAndCut) {
  const std::string letters60(60, 'a');
  const std::string at_space = std::string(47, 'b') + " cdef";
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"  Office iPad\n", "Office iPad"},
      {" \t\n ", std::nullopt},
      {"\x01\x02\x7f", std::nullopt},
      {"Of\tfice", "Office"},
      {"Caf\u00e9\u0085 ok", "Caf\u00e9 ok"},
      {letters60, std::string(48, 'a')},
      {at_space, std::string(47, 'b')},
      {std::string(47, 'x') + "\u00e9\u00e9", std::string(47, 'x') + "\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("<none>"));
    EXPECT_EQ(sanitize_custom_device_name(c.name), c.want);
  }
}

TEST(DeviceName, DetectedFromTheBridgeThenTheHostName) {
  struct Case {
    std::optional<std::string_view> bridge;
    std::optional<std::string_view> hostname;
    std::string_view want;
  };
  const Case cases[] = {
      {"Office iPhone (iOS 17.5)", "build-host", "Office iPhone (iOS 17.5)"},
      {"Office iPhone", std::nullopt, "Office iPhone (iOS)"},
      {"  Office iPhone  ", std::nullopt, "Office iPhone (iOS)"},
      {"Bad \xff name", std::nullopt, "Bad \ufffd name (iOS)"},
      {std::nullopt, "build-host", "build-host (iOS)"},
      {"  ", " build-host ", "build-host (iOS)"},
      {std::nullopt, "box (lab)", "box (lab)"},
      {std::nullopt, "   ", "TaVo Remote (iOS)"},
      {std::nullopt, std::nullopt, "TaVo Remote (iOS)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(device_name_from(c.bridge, c.hostname), c.want);
  }
  EXPECT_FALSE(detect_local_device_name().empty());
}

TEST(DeviceName, TheFileHoldsTheCustomName) {
  const std::string detected = detect_local_device_name();
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string want;
  };
  const Case cases[] = {
      {"no file", std::nullopt, detected},
      {"spaces and a line end", "  Office iPad\n", "Office iPad"},
      {"only blanks and controls", " \t\x01\r\n", detected},
      {"not UTF-8", "Office \xff", detected},
      {"long", std::string(60, 'n'), std::string(48, 'n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir{"tavo-name"};
    if (c.file) test::put_file(dir / "device-name.txt", *c.file);
    EXPECT_EQ(resolve_local_device_name(dir.path()), c.want);
  }
}

TEST(DeviceName, PersistingStoresOrRemovesTheFile) {
  TempDir dir{"tavo-name"};
  const auto file = dir / "device-name.txt";
  EXPECT_EQ(persist_local_device_name(dir.path(), "  Lab\tPhone \n"), "LabPhone");
  EXPECT_EQ(test::slurp(file), "LabPhone") << "no line end";
  EXPECT_EQ(test::mode_of(file), 0600u);
  EXPECT_EQ(resolve_local_device_name(dir.path()), "LabPhone");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"device-name.txt"});

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(persist_local_device_name(dir.path(), " \x01 "), detect_local_device_name());
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  EXPECT_EQ(persist_local_device_name(dir.path(), std::nullopt), detect_local_device_name());
}

// A name the disk did not take is refused with the reason: it would be gone at the next start.
TEST(DeviceName, AnUnwritableFileRefusesTheName) {
  TempDir dir{"tavo-name"};
  test::put_file(dir / "plain", "");
  const auto kept = persist_local_device_name(dir / "plain", "Lab");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "SAVE_FAILED: " + (dir / "plain" / "device-name.txt").string() + " was not saved: " +
                              (dir / "plain").string() + " is not a folder");
}

}  // namespace
}  // namespace tavo::app::device_name_tests
