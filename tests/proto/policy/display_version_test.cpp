#include "proto/policy/display_version.hpp"

#include <gtest/gtest.h>

#include "proto/policy/version_quad.hpp"

namespace tavo::proto::policy {
namespace {

TEST(VersionQuad, ReadsReleaseTexts) {
  struct Case {
    std::string_view text;
    std::optional<VersionQuad> quad;
  };
  const Case kCases[] = {
      {"0.1.8.0065", VersionQuad{0, 1, 8, 65}},
      {" vV1.2 ", VersionQuad{1, 2, 0, 0}},
      {"1.0.0-beta.2", VersionQuad{1, 0, 0, 0}},
      {"2.3.4+build.7", VersionQuad{2, 3, 4, 0}},
      {"1.2 -rc", VersionQuad{1, 2, 0, 0}},  // trimmed again after the cut
      {"4294967295.0", VersionQuad{4294967295u, 0, 0, 0}},
      {"4294967296.0", std::nullopt},
      {"1", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {"1.x", std::nullopt},
      {"-1.2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_version_quad(c.text), c.quad);
  }
}

TEST(RuntimeVersions, NativeVersionIsNormalisedAndNeverEmptied) {
  RuntimeVersionRegistry r;
  EXPECT_EQ(r.native_build_version(), "0.1.8");
  EXPECT_EQ(r.app_display_version(), "0.1.8");
  r.register_native_build_version(" v0.1.8.0065 ");
  EXPECT_EQ(r.native_build_version(), "0.1.8.0065");
  for (std::string_view ignored : {"", "   ", "vVv"}) {
    r.register_native_build_version(ignored);
    EXPECT_EQ(r.native_build_version(), "0.1.8.0065") << ignored;
  }
}

TEST(RuntimeVersions, DisplayVersionIsTheNewerUserInterfaceVersion) {
  struct Case {
    std::string_view ui;
    bool newer;
  };
  const Case kCases[] = {
      {"0.1.9", true},           {"0.1.8.66", true},     {"v1.0.0-hotfix", true},
      {"4294967295.0", true},    {"0.1.8.65", false},    {"0.1.8.0065", false},
      {"0.1.8", false},          {"banana", false},      {"4294967296.0", false},
  };
  RuntimeVersionRegistry r;
  r.register_native_build_version("0.1.8.0065");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ui);
    r.set_active_ota_ui_version(c.ui);
    std::string stored(c.ui);
    if (stored.starts_with('v')) stored.erase(0, 1);
    EXPECT_EQ(r.app_display_version(), c.newer ? stored : "0.1.8.0065");
    EXPECT_EQ(r.active_ota_ui_version(), c.newer ? std::optional(stored) : std::nullopt);
  }
  r.set_active_ota_ui_version(std::nullopt);
  EXPECT_EQ(r.active_ota_ui_version(), std::nullopt);
  EXPECT_EQ(r.app_display_version(), "0.1.8.0065");
}

}  // namespace
}  // namespace tavo::proto::policy
