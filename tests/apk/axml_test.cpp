/*
 * Checks the readers of Android's binary XML: the manifest parser, the string pool under it, the
 * list of drawable references and the conversions of attribute values. Manifest tests describe
 * elements with AxmlBuilder, turn them into bytes with build() and compare the parsed fields;
 * parse_ok() does the parsing where success is expected. The string pool tests write or patch
 * chunk bytes by hand instead, since they need layouts with exact offsets, counts and sizes.
 * Table-driven tests build a new document for every case, so cases do not affect one another.
 */
#include "apk/axml.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "apk/string_pool.hpp"
#include "fixtures.hpp"

namespace tavo::apk {
namespace {

using apk_test::a_bool;
using apk_test::a_int;
using apk_test::a_ref;
using apk_test::a_str;
using apk_test::AxmlBuilder;
using apk_test::Bytes;

// Framework attribute ids, handed to the a_* helpers after the attribute's name. An id of 0 there
// means the attribute has none and can be matched by name only.
constexpr std::uint32_t kName = 0x01010003;
constexpr std::uint32_t kVersionCode = 0x0101021B;
constexpr std::uint32_t kScreenOrientation = 0x0101001E;

ParsedManifest parse_ok(const Bytes& xml) {
  auto m = parse_android_manifest(xml);
  // The error text is evaluated only when the check fails, so reading error() here is fine on
  // success. The check does not stop the test, hence the default manifest returned below: the
  // caller's own expectations still run without touching a missing value.
  EXPECT_TRUE(m) << m.error().text();
  return m ? *m : ParsedManifest{};
}

// A launcher activity: activity > intent-filter > category.
void launcher(AxmlBuilder& b, std::vector<apk_test::XAttr> attrs,
              std::string category = "android.intent.category.LAUNCHER") {
  // The two end() calls close the intent-filter and the activity. The enclosing element stays
  // open, so a test can add several launchers in a row.
  b.start("activity", std::move(attrs))
      .start("intent-filter")
      .leaf("category", {a_str("name", kName, std::move(category))})
      .end()
      .end();
}

TEST(Manifest, ReadsWhatInspectionReports) {
  AxmlBuilder b;
  b.start("manifest", {a_str("package", 0, "com.example.app"), a_int("versionCode", kVersionCode, 7),
                       a_str("versionName", 0x0101021C, "7.1")});
  b.leaf("uses-sdk", {a_int("minSdkVersion", 0x0101020C, 21), a_int("targetSdkVersion", 0x01010270, 34)});
  b.leaf("uses-permission", {a_str("name", kName, "android.permission.INTERNET")});
  b.leaf("uses-permission-sdk-23", {a_str("name", kName, "android.permission.CAMERA")});
  b.leaf("uses-permission", {a_str("name", kName, "android.permission.INTERNET")});
  b.leaf("uses-permission", {a_str("name", kName, "")});
  b.start("application", {a_ref("label", 0x01010001, 0x7f010000), a_ref("icon", 0x01010002, 0x7f020000),
                          a_ref("roundIcon", 0x0101052C, 0x7f020001)});
  b.leaf("service", {a_str("permission", 0x01010010, "android.permission.BIND_ACCESSIBILITY_SERVICE")});
  // Two bits are set, 0x21, so the media projection type has to be found as a bit and not by
  // comparing the whole value.
  b.leaf("service", {a_int("foregroundServiceType", 0x0101058C, 0x20 | 0x1)});
  b.end().end();
  const ParsedManifest m = parse_ok(b.build());
  EXPECT_EQ(m.package, "com.example.app");
  EXPECT_EQ(m.version_code, 7u);
  EXPECT_EQ(m.version_name, AttrVal::of_str("7.1"));
  EXPECT_EQ(m.min_sdk_version, 21u);
  EXPECT_EQ(m.target_sdk_version, 34u);
  EXPECT_EQ(m.label, AttrVal::of_ref(0x7f010000));
  EXPECT_EQ(m.icon, AttrVal::of_ref(0x7f020000));
  EXPECT_EQ(m.round_icon, AttrVal::of_ref(0x7f020001));
  // Four permission elements with the name INTERNET, CAMERA, INTERNET and "" give two results: the
  // repeat and the empty name are dropped, the order of first appearance is kept, and
  // uses-permission-sdk-23 counts like uses-permission.
  EXPECT_EQ(m.permissions,
            (std::vector<std::string>{"android.permission.INTERNET", "android.permission.CAMERA"}));
  EXPECT_TRUE(m.declares_accessibility_service);
  EXPECT_TRUE(m.declares_media_projection_service);
  EXPECT_FALSE(m.is_game);
  EXPECT_FALSE(m.launcher_screen_orientation);
}

// Obfuscated manifests strip attribute names; the resource map still names them. The
// package attribute has no resource id, so it is matched by name only.
TEST(Manifest, StrippedNamesAreMatchedByResourceId) {
  AxmlBuilder b;
  // The first attribute has neither a name nor an id, so nothing can identify it as the package;
  // the second is still found through kVersionCode.
  b.start("manifest", {a_str("", 0, "com.example.app"), a_int("", kVersionCode, 9)});
  b.leaf("uses-sdk", {a_int("", 0x0101020C, 19)});
  b.start("application", {a_str("", 0x01010001, "Label"), a_ref("", 0x01010002, 0x7f020000)});
  b.end().end();
  const ParsedManifest m = parse_ok(b.build());
  EXPECT_FALSE(m.package);
  EXPECT_EQ(m.version_code, 9u);
  EXPECT_EQ(m.min_sdk_version, 19u);
  EXPECT_EQ(m.label, AttrVal::of_str("Label"));
  EXPECT_EQ(m.icon, AttrVal::of_ref(0x7f020000));
}

TEST(Manifest, LauncherOrientationAndGameMarks) {
  struct Case {
    std::string_view what;
    // Adds the elements of the case inside an open manifest element and must close whatever it
    // opens, because the loop below ends only the manifest.
    std::function<void(AxmlBuilder&)> body;
    std::optional<std::uint32_t> orientation;
    bool is_game;
  };
  // A game is marked by any one of these: the TV launcher category, isGame as a boolean or as text
  // in any letter case, or appCategory 0. Category 1 and isGame false do not mark one.
  const Case cases[] = {
      {"first launcher without orientation, second with 0",
       [](AxmlBuilder& b) {
         // A launcher that declares nothing does not settle the question; the search goes on to
         // the next. The 0 found there is a real orientation, distinct from having none.
         launcher(b, {});
         launcher(b, {a_int("screenOrientation", kScreenOrientation, 0)});
       },
       0u, false},
      {"first launcher that declares one wins",
       [](AxmlBuilder& b) {
         launcher(b, {a_int("screenOrientation", kScreenOrientation, 1)});
         launcher(b, {a_int("screenOrientation", kScreenOrientation, 0)});
       },
       1u, false},
      {"an activity that is not a launcher does not count",
       [](AxmlBuilder& b) {
         b.leaf("activity", {a_int("screenOrientation", kScreenOrientation, 6)});
         // This category is a sibling of the activity, not inside it, so it does not turn the
         // activity into a launcher.
         b.leaf("category", {a_str("name", kName, "android.intent.category.LAUNCHER")});
       },
       std::nullopt, false},
      {"activity-alias is an activity",
       [](AxmlBuilder& b) {
         b.start("activity-alias", {a_int("screenOrientation", kScreenOrientation, 11)});
         // The category counts even directly under the alias, with no intent-filter between them.
         b.leaf("category", {a_str("name", kName, "android.intent.category.LAUNCHER")});
         b.end();
       },
       11u, false},
      {"TV launcher makes a game",
       [](AxmlBuilder& b) { launcher(b, {}, "android.intent.category.LEANBACK_LAUNCHER"); },
       std::nullopt, true},
      {"isGame", [](AxmlBuilder& b) { b.leaf("application", {a_bool("isGame", 0x010103F2, true)}); },
       std::nullopt, true},
      {"isGame as text", [](AxmlBuilder& b) { b.leaf("application", {a_str("isGame", 0, "TRUE")}); },
       std::nullopt, true},
      {"isGame false", [](AxmlBuilder& b) { b.leaf("application", {a_bool("isGame", 0x010103F2, false)}); },
       std::nullopt, false},
      {"game category", [](AxmlBuilder& b) { b.leaf("application", {a_int("appCategory", 0x01010545, 0)}); },
       std::nullopt, true},
      {"other category", [](AxmlBuilder& b) { b.leaf("application", {a_int("appCategory", 0x01010545, 1)}); },
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AxmlBuilder b;
    b.start("manifest", {a_str("package", 0, "p")});
    c.body(b);
    b.end();
    const ParsedManifest m = parse_ok(b.build());
    EXPECT_EQ(m.launcher_screen_orientation, c.orientation);
    EXPECT_EQ(m.is_game, c.is_game);
  }
}

TEST(Manifest, VersionCodeConversions) {
  struct Case {
    apk_test::XAttr attr;
    std::optional<std::uint32_t> code;
  };
  // Text must be a decimal number that fits 32 bits, with an optional plus sign: 4294967295 is the
  // last accepted value and 4294967296 is refused. A true boolean becomes 1, and a reference gives
  // its raw id, not the value it points to.
  const Case cases[] = {
      {a_str("versionCode", kVersionCode, "+42"), 42u},
      {a_str("versionCode", kVersionCode, "-1"), std::nullopt},
      {a_str("versionCode", kVersionCode, "4294967296"), std::nullopt},
      {a_str("versionCode", kVersionCode, "4294967295"), 4294967295u},
      {a_str("versionCode", kVersionCode, ""), std::nullopt},
      {a_bool("versionCode", kVersionCode, true), 1u},
      {a_ref("versionCode", kVersionCode, 0x7f010001), 0x7f010001u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attr.text);
    AxmlBuilder b;
    b.leaf("manifest", {a_str("package", 0, "p"), c.attr});
    EXPECT_EQ(parse_ok(b.build()).version_code, c.code);
  }
}

TEST(Manifest, MediaProjectionServiceType) {
  struct Case {
    apk_test::XAttr attr;
    bool declares;
  };
  // The type may be a number, a number as text ("32" is 0x20) or names joined by "|", of which one
  // has to be mediaProjection.
  const Case cases[] = {
      {a_int("foregroundServiceType", 0x0101058C, 0x20), true},
      {a_int("foregroundServiceType", 0x0101058C, 0x10), false},
      {a_str("foregroundServiceType", 0x0101058C, "32"), true},
      {a_str("foregroundServiceType", 0x0101058C, "camera|mediaProjection"), true},
      {a_str("foregroundServiceType", 0x0101058C, "dataSync"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attr.text);
    AxmlBuilder b;
    b.start("manifest", {a_str("package", 0, "p")}).leaf("service", {c.attr}).end();
    EXPECT_EQ(parse_ok(b.build()).declares_media_projection_service, c.declares);
  }
}

TEST(Manifest, RefusesWhatIsNotBinaryXml) {
  // The last input starts with the right type but has 7 bytes, one short of the 8-byte chunk
  // header. All three give the same error.
  const Bytes cases[] = {{}, apk_test::bytes_of("<manifest/>"), {3, 0, 8, 0, 0, 0, 0}};
  for (const Bytes& data : cases) {
    const auto m = parse_android_manifest(data);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(),
              "invalid binary AndroidManifest.xml: not a valid binary AndroidManifest.xml "
              "(RES_XML_TYPE 0x0003 missing)");
  }
  // A header with nothing after it is an empty manifest.
  const auto empty = parse_android_manifest(Bytes{3, 0, 8, 0, 8, 0, 0, 0});
  // The 8 bytes are type 3, header size 8 and total size 8, little-endian, so the document ends
  // where its header does.
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->package);
}

TEST(Manifest, StringPoolFailuresFailTheParse) {
  Bytes xml = AxmlBuilder().leaf("manifest", {a_str("package", 0, "p")}).build();
  Bytes wrong_type = xml;
  // The string pool follows the 8-byte XML header, so offset 8 is its type field. Below, 8 + 4 is
  // its size and 8 + 8 its string count.
  apk_test::set16(wrong_type, 8, 0x0002);
  const auto pool = StringPool::parse(wrong_type, 8);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error(), "expected RES_STRING_POOL_TYPE (0x0001), got 0x0002");

  Bytes too_many = xml;
  apk_test::set32(too_many, 8 + 8, 500'001);
  // Unlike a chunk that overruns the data, a pool with an absurd count is reached by the parser,
  // and its error fails the whole manifest.
  const auto m = parse_android_manifest(too_many);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "invalid binary AndroidManifest.xml: unreasonable string pool count");

  Bytes past_end = xml;
  apk_test::set32(past_end, 8 + 4, 0x00FFFFFF);
  // A pool chunk that runs past the data ends the chunk walk before the pool is read.
  EXPECT_TRUE(parse_android_manifest(past_end));
  // Asked directly, the pool reports the same bytes as an error that the manifest parser passes
  // over.
  const auto direct = StringPool::parse(past_end, 8);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), "string pool chunk out of bounds");
}

TEST(StringPool, DecodesUtf16AndUtf8) {
  struct Case {
    Bytes chunk;
    std::vector<std::string> expected;
  };
  // UTF-16 units: "a", a lone high surrogate then "b", a pair (U+1F600).
  Bytes utf16;
  // The header in order: type, header size 28, total size (filled in at the end), 3 strings, no
  // styles, flags 0 for UTF-16, start of the string data at 28 + 12 behind three 4-byte offsets,
  // and no style data.
  apk_test::put16(utf16, 0x0001);
  apk_test::put16(utf16, 28);
  apk_test::put32(utf16, 0);
  apk_test::put32(utf16, 3);
  apk_test::put32(utf16, 0);
  apk_test::put32(utf16, 0);
  apk_test::put32(utf16, 28 + 12);
  apk_test::put32(utf16, 0);
  // Offsets count from the start of the string data. Each string is a length, its units and a
  // zero, two bytes apiece: "a" takes 6 bytes and the next string 8, hence 0, 6 and 14.
  apk_test::put32(utf16, 0);
  apk_test::put32(utf16, 6);
  apk_test::put32(utf16, 14);
  for (std::uint32_t u : {1u, 0x61u, 0u, 2u, 0xD800u, 0x62u, 0u, 2u, 0xD83Du, 0xDE00u, 0u}) apk_test::put16(utf16, u);
  // The size is known only now: 40 bytes up to the string data plus 11 units make 62.
  apk_test::set32(utf16, 4, static_cast<std::uint32_t>(utf16.size()));
  const auto pool = StringPool::parse(utf16, 0);
  ASSERT_TRUE(pool);
  ASSERT_EQ(pool->size(), 3u);
  EXPECT_EQ(pool->at(0), "a");
  // The lone surrogate becomes U+FFFD and the "b" after it survives. The literal is split because
  // "b" is a hex digit and would otherwise join the \xBD escape.
  EXPECT_EQ(pool->at(1), "\xEF\xBF\xBD" "b");
  EXPECT_EQ(pool->at(2), "\xF0\x9F\x98\x80");
  // An index past the last string gives an empty string, not a failure.
  EXPECT_EQ(pool->at(3), "");

  const Bytes utf8 = apk_test::string_pool_chunk({"héllo", "", "x"}, true);
  const auto p8 = StringPool::parse(utf8, 0);
  ASSERT_TRUE(p8);
  // "héllo" has 5 characters but 6 bytes; a reader that took the character count for the byte
  // count would stop at "héll".
  EXPECT_EQ(p8->at(0), "héllo");
  EXPECT_EQ(p8->at(1), "");
  EXPECT_EQ(p8->at(2), "x");
}

// Offsets that alias overlapping bytes: every string is shared or bounded, so asking for
// all of them decodes no more than a small multiple of the chunk.
TEST(StringPool, AliasingOffsetsDoNotMultiplyMemory) {
  constexpr std::uint32_t kCount = 100'000;
  // Below 0x8000, so the length fits in a single 16-bit unit.
  constexpr std::uint32_t kUnits = 30'000;
  Bytes chunk;
  apk_test::put16(chunk, 0x0001);
  apk_test::put16(chunk, 28);
  apk_test::put32(chunk, 0);
  apk_test::put32(chunk, kCount);
  apk_test::put32(chunk, 0);
  apk_test::put32(chunk, 0);
  apk_test::put32(chunk, 28 + 4 * kCount);
  apk_test::put32(chunk, 0);
  // Half the strings start at the same place; the other half start two bytes apart
  // inside one long string, each seeing nearly all of it.
  for (std::uint32_t i = 0; i < kCount; ++i) apk_test::put32(chunk, i % 2 ? 0 : (i / 2 % 64) * 2 + 2);
  // Offset 0 reads this as its length. The other offsets land on a 0x4E2D and read that as a
  // length: 20,013 units, or 60,039 bytes once decoded.
  apk_test::put16(chunk, kUnits);
  for (std::uint32_t i = 0; i < kUnits; ++i) apk_test::put16(chunk, 0x4E2D);  // three bytes in UTF-8
  apk_test::set32(chunk, 4, static_cast<std::uint32_t>(chunk.size()));
  const auto pool = StringPool::parse(chunk, 0);
  ASSERT_TRUE(pool);
  // Keyed by address rather than by content, so a shared buffer is counted once while two copies
  // of equal text would count twice.
  std::map<const char*, std::size_t> held;  // distinct decoded strings
  for (std::uint32_t i = 0; i < kCount; ++i) {
    const std::string_view s = pool->at(i);
    held[s.data()] = s.size();
  }
  // Exact aliases share one decoded string.
  EXPECT_EQ(pool->at(1).data(), pool->at(3).data());
  EXPECT_EQ(pool->at(1).size(), std::size_t{kUnits} * 3);
  // Unshared, the overlapping strings would hold about 100,000 x 60 KB.
  std::size_t total = 0;
  for (const auto& [data, size] : held) total += size;
  // The chunk has 460,030 bytes, so the limit is 1,445,626. Sharing equal offsets alone would not
  // meet it: the 64 overlapping strings and the long one, each decoded in full, come to 3,932,496
  // bytes.
  EXPECT_LE(total, 3 * chunk.size() + 64 * 1024);
}

TEST(DrawableRefs, ListsTheReferencesToImages) {
  AxmlBuilder b;
  b.start("adaptive-icon")
      .leaf("background", {a_ref("drawable", 0x01010199, 0x7f020001)})
      .leaf("foreground", {a_str("drawable", 0, "res/fg.png")})
      .leaf("monochrome", {a_ref("drawable", 0x01010199, 0x7f020003)})
      .leaf("ignored", {a_ref("drawable", 0x01010199, 0x7f020004)})
      .start("layer-list")
      .leaf("item", {a_ref("src", 0, 0x7f020005), a_int("width", 0x01010159, 4)})
      .leaf("bitmap", {a_ref("", 0x01010199, 0x7f020006)})
      .end()
      .end();
  // The element decides, not the attribute alone: "ignored" carries the same drawable id and is
  // left out. The attribute is matched by name ("src" with id 0) or by id (the unnamed one on
  // bitmap), the plain integer is skipped, and results keep document order.
  EXPECT_EQ(parse_xml_drawable_refs(b.build()),
            (std::vector<AttrVal>{AttrVal::of_ref(0x7f020001), AttrVal::of_str("res/fg.png"),
                                  AttrVal::of_ref(0x7f020003), AttrVal::of_ref(0x7f020005),
                                  AttrVal::of_ref(0x7f020006)}));
  // Text XML gives an empty list, where the manifest parser would return an error.
  EXPECT_TRUE(parse_xml_drawable_refs(apk_test::bytes_of("<bitmap src='x'/>")).empty());
}

TEST(AttrVal, Conversions) {
  // One leading plus is allowed, but digits must follow, and spaces are not trimmed.
  EXPECT_EQ(AttrVal::of_str("+7").as_u32(), 7u);
  EXPECT_EQ(AttrVal::of_str("+").as_u32(), std::nullopt);
  EXPECT_EQ(AttrVal::of_str(" 7").as_u32(), std::nullopt);
  EXPECT_EQ(AttrVal::of_str("True").as_bool(), true);
  EXPECT_EQ(AttrVal::of_str("0").as_bool(), false);
  // Empty text is no answer at all, whereas "0" is a definite false.
  EXPECT_EQ(AttrVal::of_str("").as_bool(), std::nullopt);
  EXPECT_EQ(AttrVal::of_int(3).as_bool(), true);
  // A reference has no truth value, although an integer of the same size does.
  EXPECT_EQ(AttrVal::of_ref(3).as_bool(), std::nullopt);
}

}  // namespace
}  // namespace tavo::apk
