#include "apk/inspected_package_fields.hpp"

#include <gtest/gtest.h>

#include "json/read_record.hpp"
#include "json/writer.hpp"

namespace tavo::apk {
namespace {

using tavo::json::read_json;

InspectedPackage sample() {
  InspectedPackage p;
  p.file_name = "game.apks";
  p.sha256 = std::string(64, 'a');
  p.size_bytes = 5'000'000'000;
  p.package_name = "com.example.game";
  p.app_label = "Game";
  p.localized_labels = {{"default", "Game"}, {"zh", "游戏"}};
  p.version_name = "1.0";
  p.version_code = 7;
  p.min_sdk_version = 24;
  p.native_abis = {"arm64-v8a"};
  p.is_game = true;
  p.recommended_orientation = "landscape";
  p.permissions = {"android.permission.INTERNET"};
  p.icon_bytes = std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'};
  p.icon_mime = "image/png";
  p.split_count = 3;
  p.is_split_bundle = true;
  return p;
}

TEST(InspectedPackageJson, RoundTrips) {
  const InspectedPackage p = sample();
  std::string text;
  tavo::json::write_record_text(text, p);
  EXPECT_TRUE(text.starts_with(R"({"file_name":"game.apks","sha256":")")) << text;
  EXPECT_NE(text.find(R"("icon_bytes":[137,80,78,71])"), std::string::npos) << text;
  const auto back = read_json<InspectedPackage>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
}

TEST(InspectedPackageJson, OptionalKeysMayBeMissingRequiredOnesMayNot) {
  InspectedPackage p = sample();
  p.min_sdk_version.reset();
  p.icon_bytes.reset();
  p.icon_mime.reset();
  std::string text;
  tavo::json::write_record_text(text, p);
  EXPECT_EQ(text.find("icon_bytes"), std::string::npos);
  const auto back = read_json<InspectedPackage>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
  const auto missing = read_json<InspectedPackage>(R"({"file_name":"a.apk"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field `sha256`"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace tavo::apk
