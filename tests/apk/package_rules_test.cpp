#include "apk/package_rules.hpp"

#include <gtest/gtest.h>

#include "apk/icon.hpp"
#include "fixtures.hpp"

namespace tavo::apk {
namespace {

using apk_test::a_ref;
using apk_test::a_str;
using apk_test::AxmlBuilder;
using apk_test::Bytes;
using apk_test::ZipBuilder;

std::vector<ZipEntryMeta> entries_named(std::initializer_list<std::string_view> names) {
  std::vector<ZipEntryMeta> out;
  for (const auto n : names) out.push_back({std::string(n)});
  return out;
}

TEST(PackageRules, NativeAbisAndGameEngines) {
  struct Case {
    std::vector<ZipEntryMeta> entries;
    std::set<std::string> abis;
    bool engine;
  };
  const Case cases[] = {
      {entries_named({"lib/arm64-v8a/libunity.so", "lib/armeabi-v7a/libmain.so"}),
       {"arm64-v8a", "armeabi-v7a"}, true},
      {entries_named({"lib/ARM64-V8A/libfoo.so"}), {"ARM64-V8A"}, false},
      {entries_named({"lib/x86/libGodot_android.so", "lib/x86/libc++_shared.so"}), {"x86"}, true},
      {entries_named({"lib//libx.so"}), {""}, false},
      {entries_named({"lib/x86/readme.txt", "lib/libtop.so", "assets/lib/x86/libunity.so",
                      "lib/x86/.so", "lib/x86/a.so"}),
       {"x86"}, false},
      {entries_named({"lib/arm64-v8a/sub/libcocos2dcpp.so"}), {"arm64-v8a"}, true},
      {{}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries.empty() ? "" : c.entries[0].name);
    const AbiScan scan = scan_zip_abis_and_game_libs(c.entries);
    EXPECT_EQ(scan.abis, c.abis);
    EXPECT_EQ(scan.has_game_engine, c.engine);
  }
}

TEST(PackageRules, KnownGamePackages) {
  struct Case {
    std::string_view name;
    bool game;
  };
  const Case cases[] = {
      {"com.tencent.igame", true}, {"com.tencent.ig", true},   {"com.mihoyo", false},
      {"COM.MIHOYO.GENSHIN", true}, {"org.example.GameCenter", true},
      {"com.example.games", true}, {"com.example.app", false}, {"", false},
      {"com.netease.x", true},     {"com.tencent.tmgp.sgame", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_known_game_package(c.name), c.game);
  }
}

TEST(Icon, MimeByExtension) {
  EXPECT_EQ(mime_for_path("a/b.WEBP"), "image/webp");
  EXPECT_EQ(mime_for_path("a/b.png"), "image/png");
  EXPECT_EQ(mime_for_path("a/b.jpg"), "image/png");
}

// An XML drawable whose items point at `targets`.
Bytes layers(std::initializer_list<std::string> targets) {
  AxmlBuilder b;
  b.start("layer-list");
  for (const auto& t : targets) b.leaf("item", {a_str("drawable", 0x01010199, t)});
  b.end();
  return b.build();
}

TEST(Icon, FollowsDrawablesToAnImage) {
  const Bytes png = apk_test::tiny_png(2, 2, 1, 2, 3);
  const Bytes other = apk_test::tiny_png(1, 1, 9, 9, 9);
  // An adaptive icon whose foreground is a resource of the table.
  AxmlBuilder adaptive;
  adaptive.start("adaptive-icon")
      .leaf("background", {a_str("drawable", 0x01010199, "res/missing.png")})
      .leaf("foreground", {a_ref("drawable", 0x01010199, 0x7f020001)})
      .end();
  const Bytes table = apk_test::ArscBuilder()
                          .type(2, apk_test::ArscBuilder::lang(""), 0xFFFE,
                                {apk_test::r_str("res/adaptive.xml"), apk_test::r_str("res/fg.png")})
                          .build();
  const Bytes zip = ZipBuilder()
                        .add("res/adaptive.xml", adaptive.build(), true)
                        .add("res/fg.png", png)
                        .add("res/nine.9.png", other)
                        .add("res/l1.xml", layers({"res/l2.xml"}))
                        .add("res/l2.xml", layers({"res/l3.xml"}))
                        .add("res/l3.xml", layers({"res/fg.png"}))
                        .add("res/l0.xml", layers({"res/l1.xml"}))
                        .add("res/cycle-a.xml", layers({"res/cycle-b.xml"}))
                        .add("res/cycle-b.xml", layers({"res/cycle-a.xml"}))
                        .build();
  const auto archive = ZipSliceIndex::parse(zip);
  ASSERT_TRUE(archive);
  const auto resources = ArscIndex::parse(table);
  ASSERT_TRUE(resources);
  struct Case {
    std::string_view what;
    AttrVal value;
    std::optional<Bytes> image;
  };
  const Case cases[] = {
      {"adaptive icon through the table", AttrVal::of_ref(0x7f020000), png},
      {"a path", AttrVal::of_str("res/fg.png"), png},
      {"a nine-patch", AttrVal::of_str("res/nine.9.png"), std::nullopt},
      {"three drawables deep", AttrVal::of_str("res/l1.xml"), png},
      {"four drawables deep", AttrVal::of_str("res/l0.xml"), std::nullopt},
      {"a cycle of drawables", AttrVal::of_str("res/cycle-a.xml"), std::nullopt},
      {"a missing entry", AttrVal::of_str("res/none.png"), std::nullopt},
      {"an unresolved reference", AttrVal::of_ref(0x7f020009), std::nullopt},
      {"an integer", AttrVal::of_int(1), std::nullopt},
      {"a path shorter than four bytes", AttrVal::of_str("a.p"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto icon = resolve_icon_attr_in_zip(*archive, *resources, c.value);
    ASSERT_EQ(icon.has_value(), c.image.has_value());
    if (icon) {
      EXPECT_EQ(icon->bytes, *c.image);
      EXPECT_EQ(icon->mime, "image/png");
    }
  }
}

// Drawables that each list many others would take 200^4 reads to walk; the search is
// bounded and gives up.
TEST(Icon, DrawableFanOutIsBounded) {
  ZipBuilder zip;
  for (int level = 0; level < 4; ++level) {
    std::vector<std::string> next;
    for (int i = 0; i < 200; ++i) next.push_back("res/l" + std::to_string(level + 1) + ".xml");
    AxmlBuilder b;
    b.start("layer-list");
    for (const auto& t : next) b.leaf("item", {a_str("drawable", 0x01010199, t)});
    b.end();
    zip.add("res/l" + std::to_string(level) + ".xml", b.build(), true);
  }
  zip.add("res/l4.xml", layers({"res/missing.png"}), true);
  const Bytes bytes = zip.build();
  const auto archive = ZipSliceIndex::parse(bytes);
  ASSERT_TRUE(archive);
  EXPECT_FALSE(resolve_icon_attr_in_zip(*archive, ArscIndex(), AttrVal::of_str("res/l0.xml")));
}

TEST(Icon, FallbackScanPrefersDenseLauncherImages) {
  const Bytes a = apk_test::tiny_png(1, 1, 1, 1, 1);
  const Bytes b = apk_test::tiny_png(2, 1, 2, 2, 2);
  struct Case {
    std::string_view what;
    std::vector<std::pair<std::string, Bytes>> entries;
    std::optional<Bytes> image;
    std::string_view mime;
  };
  const Case cases[] = {
      {"foreground at xxxhdpi beats xxhdpi",
       {{"res/mipmap-xxhdpi/ic_launcher.png", a}, {"res/mipmap-xxxhdpi/ic_launcher_foreground.png", b}},
       b, "image/png"},
      {"a tie keeps the first",
       {{"res/mipmap-hdpi/ic_launcher.webp", a}, {"res/drawable-hdpi/ic_launcher.png", b}}, a,
       "image/webp"},
      {"nine-patches and other folders do not count",
       {{"res/mipmap-xxxhdpi/ic_launcher.9.png", a}, {"assets/ic_launcher.png", b}}, std::nullopt, {}},
      {"no launcher image", {{"res/drawable/icon.png", a}}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZipBuilder zip;
    for (const auto& [name, data] : c.entries) zip.add(name, data);
    const Bytes bytes = zip.build();
    const auto archive = ZipSliceIndex::parse(bytes);
    ASSERT_TRUE(archive);
    const auto icon = fallback_icon_scan(*archive);
    ASSERT_EQ(icon.has_value(), c.image.has_value());
    if (icon) {
      EXPECT_EQ(icon->bytes, *c.image);
      EXPECT_EQ(icon->mime, c.mime);
    }
  }
}

}  // namespace
}  // namespace tavo::apk
