#include "apk/inspect.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "apk/sha256.hpp"
#include "fixtures.hpp"

namespace tavo::apk {
namespace {

using apk_test::a_str;
using apk_test::AxmlBuilder;
using apk_test::Bytes;
using apk_test::ZipBuilder;

// ---- Packages made by aapt, and what `aapt dump badging` says of them -------------------

struct Fixture {
  std::string manifest;
  std::map<std::string, Bytes> res;   // path under res/ -> content
  std::map<std::string, Bytes> libs;  // archive path -> content, added after packaging
};

struct Peers {
  std::string aapt;
  std::string python;
};

std::filesystem::path package_fixture(const Peers& peers, const apk_test::TempDir& dir,
                                      const std::string& name, const Fixture& f) {
  const auto src = dir / (name + "-src");
  apk_test::write_file(src / "AndroidManifest.xml", f.manifest);
  for (const auto& [path, data] : f.res) apk_test::write_file(src / "res" / path, data);
  const auto apk = dir / (name + ".apk");
  std::vector<std::string> argv = {peers.aapt, "package", "-f", "-M",
                                   (src / "AndroidManifest.xml").string(), "-I",
                                   std::string(apk_test::kFrameworkRes), "-F", apk.string()};
  if (!f.res.empty()) {
    argv.push_back("-S");
    argv.push_back((src / "res").string());
  }
  apk_test::run_peer(argv);
  for (const auto& [path, data] : f.libs) {
    const auto file = src / "lib-content";
    apk_test::write_file(file, data);
    apk_test::run_peer({peers.python, "-c",
                    "import sys, zipfile\n"
                    "zipfile.ZipFile(sys.argv[1], 'a').write(sys.argv[2], sys.argv[3])",
                    apk.string(), file.string(), path});
  }
  return apk;
}

Bytes entry_of(const Peers& peers, const std::filesystem::path& apk, const std::string& entry) {
  return apk_test::bytes_of(apk_test::run_peer(
      {peers.python, "-c",
       "import sys, zipfile\nsys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))",
       apk.string(), entry}));
}

struct Badging {
  std::string package, version_code, version_name, sdk, target_sdk;
  std::vector<std::string> permissions;  // declared ones, in order, repeats removed
  std::optional<std::string> default_label;
  std::map<std::string, std::string> labels;  // by language, the first value of each
  std::vector<std::string> native_code;
  std::map<int, std::string> icons;  // density -> path
  bool is_game = false;
};

// aapt adds the permissions that old target SDKs imply; those are not declared.
void drop_implied(Badging& b, const std::vector<std::string>& implied) {
  std::erase_if(b.permissions, [&](const std::string& p) {
    return std::ranges::find(implied, p) != implied.end();
  });
}

std::string quoted_field(const std::string& line, const std::string& key) {
  const std::string k = key + "='";
  const auto at = line.find(k);
  if (at == std::string::npos) return {};
  const auto start = at + k.size();
  return line.substr(start, line.find('\'', start) - start);
}

Badging badging_of(const Peers& peers, const std::filesystem::path& apk) {
  Badging b;
  std::istringstream in(apk_test::run_peer({peers.aapt, "dump", "badging", apk.string()}));
  const std::regex label(R"(^application-label-([a-z]+)(-[A-Za-z0-9]+)*:'(.*)'$)");
  const std::regex icon(R"(^application-icon-(\d+):'(.*)'$)");
  std::smatch m;
  std::vector<std::string> implied;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("package:")) {
      b.package = quoted_field(line, "name");
      b.version_code = quoted_field(line, "versionCode");
      b.version_name = quoted_field(line, "versionName");
    } else if (line.starts_with("sdkVersion:'")) {
      b.sdk = line.substr(12, line.size() - 13);
    } else if (line.starts_with("targetSdkVersion:'")) {
      b.target_sdk = line.substr(18, line.size() - 19);
    } else if (line.starts_with("uses-permission: ") || line.starts_with("uses-permission-sdk-23: ")) {
      const std::string p = quoted_field(line, "name");
      if (std::ranges::find(b.permissions, p) == b.permissions.end()) b.permissions.push_back(p);
    } else if (line.starts_with("uses-implied-permission: ")) {
      implied.push_back(quoted_field(line, "name"));
    } else if (line.starts_with("application-label:'")) {
      b.default_label = line.substr(19, line.size() - 20);
    } else if (std::regex_match(line, m, label)) {
      b.labels.try_emplace(m[1].str(), m[3].str());
    } else if (std::regex_match(line, m, icon)) {
      b.icons[std::stoi(m[1].str())] = m[2].str();
    } else if (line == "application-isGame") {
      b.is_game = true;
    } else if (line.starts_with("native-code: ")) {
      std::istringstream abis(line.substr(13));
      for (std::string a; abis >> a;) b.native_code.push_back(a.substr(1, a.size() - 2));
    }
  }
  drop_implied(b, implied);
  return b;
}

// What the inspection and aapt both report must agree.
void expect_agrees_with_badging(const InspectedPackage& p, const Badging& b) {
  EXPECT_EQ(p.package_name, b.package);
  EXPECT_EQ(std::to_string(p.version_code), b.version_code.empty() ? "1" : b.version_code);
  EXPECT_EQ(p.version_name, b.version_name.empty() ? "1.0" : b.version_name);
  EXPECT_EQ(p.min_sdk_version ? std::to_string(*p.min_sdk_version) : "", b.sdk);
  EXPECT_EQ(p.target_sdk_version ? std::to_string(*p.target_sdk_version) : "", b.target_sdk);
  EXPECT_EQ(p.permissions, b.permissions);
  EXPECT_EQ(p.native_abis, b.native_code);
  if (b.is_game) {
    EXPECT_TRUE(p.is_game);
  }
  if (!p.localized_labels.empty()) {
    std::map<std::string, std::string> expected = b.labels;
    if (b.default_label) expected["default"] = *b.default_label;
    EXPECT_EQ(p.localized_labels, expected);
  }
}

constexpr std::string_view kManifestHead =
    R"(<manifest xmlns:android="http://schemas.android.com/apk/res/android" )";

class InspectFixtures : public ::testing::Test {
 protected:
  void SetUp() override {
    peers_.aapt = ::tavo::test::find_program("aapt");
    peers_.python = ::tavo::test::find_program("python3");
    if (peers_.aapt.empty() || peers_.python.empty() ||
        !std::filesystem::exists(apk_test::kFrameworkRes)) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "aapt or python3 missing";
      GTEST_SKIP() << "aapt, android-framework-res or python3 not installed (scripts/setup)";
    }
  }
  std::filesystem::path make(const std::string& name, const Fixture& f) {
    return package_fixture(peers_, dir_, name, f);
  }
  Peers peers_;
  apk_test::TempDir dir_;
};

Fixture rich_fixture() {
  Fixture f;
  f.manifest = std::string(kManifestHead) + R"(package="com.example.rich"
      android:versionCode="42" android:versionName="@string/ver">
    <uses-sdk android:minSdkVersion="21" android:targetSdkVersion="29"/>
    <uses-permission android:name="android.permission.INTERNET"/>
    <uses-permission android:name="android.permission.CAMERA"/>
    <uses-permission android:name="android.permission.INTERNET"/>
    <uses-permission-sdk-23 android:name="android.permission.READ_CONTACTS"/>
    <application android:label="@string/app_name" android:icon="@mipmap/ic_launcher" android:isGame="true">
      <activity android:name=".Main" android:screenOrientation="sensorLandscape">
        <intent-filter>
          <action android:name="android.intent.action.MAIN"/>
          <category android:name="android.intent.category.LAUNCHER"/>
        </intent-filter>
      </activity>
    </application>
  </manifest>)";
  f.res["values/strings.xml"] = apk_test::bytes_of(
      R"(<resources><string name="app_name">Rich App</string><string name="ver">2.5.1</string></resources>)");
  f.res["values-zh-rCN/strings.xml"] =
      apk_test::bytes_of(R"(<resources><string name="app_name">丰富应用</string></resources>)");
  f.res["values-fr/strings.xml"] =
      apk_test::bytes_of(R"(<resources><string name="app_name">Appli riche</string></resources>)");
  f.res["values-b+fil/strings.xml"] =
      apk_test::bytes_of(R"(<resources><string name="app_name">Mayaman</string></resources>)");
  f.res["mipmap-mdpi/ic_launcher.png"] = apk_test::tiny_png(1, 1, 0, 255, 0);
  f.res["mipmap-xxhdpi/ic_launcher.png"] = apk_test::tiny_png(3, 3, 255, 0, 0);
  f.res["mipmap-xxhdpi/ic_fg.png"] = apk_test::tiny_png(2, 2, 0, 0, 255);
  f.res["mipmap-anydpi-v26/ic_launcher.xml"] = apk_test::bytes_of(
      R"(<adaptive-icon xmlns:android="http://schemas.android.com/apk/res/android">
           <foreground android:drawable="@mipmap/ic_fg"/></adaptive-icon>)");
  f.libs["lib/arm64-v8a/libunity.so"] = apk_test::bytes_of("so");
  f.libs["lib/x86/libmain.so"] = apk_test::bytes_of("so");
  return f;
}

TEST_F(InspectFixtures, RichPackageAgreesWithAapt) {
  const auto apk = make("rich", rich_fixture());
  const auto p = inspect_package_file(apk);
  ASSERT_TRUE(p) << p.error().text();
  expect_agrees_with_badging(*p, badging_of(peers_, apk));
  EXPECT_EQ(p->file_name, "rich.apk");
  EXPECT_EQ(p->size_bytes, std::filesystem::file_size(apk));
  EXPECT_EQ(p->sha256, *sha256_file_hex(apk));
  EXPECT_EQ(p->app_label, "丰富应用");  // Chinese first, then English, then the default
  EXPECT_EQ(p->localized_labels.size(), 4u);
  EXPECT_EQ(p->localized_labels.at("fil"), "Mayaman");
  EXPECT_EQ(p->version_name, "2.5.1");
  EXPECT_TRUE(p->is_game);
  EXPECT_EQ(p->recommended_orientation, "landscape");
  EXPECT_TRUE(p->arm64_compatible);
  EXPECT_FALSE(p->is_split_bundle);
  EXPECT_EQ(p->split_count, 1u);
  // Raster images beat the adaptive icon's XML, and the densest wins.
  ASSERT_TRUE(p->icon_bytes);
  EXPECT_EQ(*p->icon_bytes, entry_of(peers_, apk, "res/mipmap-xxhdpi-v4/ic_launcher.png"));
  EXPECT_EQ(p->icon_mime, "image/png");
  // The same from memory.
  const Bytes bytes = apk_test::read_file(apk);
  const auto from_bytes = inspect_package_bytes(bytes, "rich.apk");
  ASSERT_TRUE(from_bytes) << from_bytes.error().text();
  EXPECT_EQ(*from_bytes, *p);
}

TEST_F(InspectFixtures, PlainPackageAgreesWithAapt) {
  Fixture f;
  f.manifest = std::string(kManifestHead) + R"(package="com.example.plain"
      android:versionCode="5" android:versionName="5.0">
    <uses-sdk android:minSdkVersion="16"/>
    <uses-permission android:name="android.permission.INTERNET"/>
    <application android:label="Plain App"/>
  </manifest>)";
  const auto apk = make("plain", f);
  const auto p = inspect_package_file(apk);
  ASSERT_TRUE(p) << p.error().text();
  expect_agrees_with_badging(*p, badging_of(peers_, apk));
  EXPECT_EQ(p->app_label, "Plain App");
  EXPECT_TRUE(p->localized_labels.empty());
  EXPECT_FALSE(p->is_game);
  EXPECT_EQ(p->recommended_orientation, "portrait");
  EXPECT_TRUE(p->arm64_compatible);
  EXPECT_FALSE(p->icon_bytes);
  EXPECT_FALSE(p->icon_mime);
}

TEST_F(InspectFixtures, AdaptiveIconAndRules) {
  Fixture f;
  f.manifest = std::string(kManifestHead) + R"(package="com.example.games.arcade">
    <uses-sdk android:minSdkVersion="26"/>
    <application android:icon="@mipmap/ic_launcher" android:roundIcon="@mipmap/ic_round">
      <activity android:name=".Main">
        <intent-filter><category android:name="android.intent.category.LAUNCHER"/></intent-filter>
      </activity>
    </application>
  </manifest>)";
  f.res["drawable-xxxhdpi/fg.png"] = apk_test::tiny_png(4, 4, 1, 2, 3);
  f.res["mipmap-anydpi-v26/ic_launcher.xml"] = apk_test::bytes_of(
      R"(<adaptive-icon xmlns:android="http://schemas.android.com/apk/res/android">
           <background android:drawable="@drawable/fg"/><foreground android:drawable="@drawable/fg"/>
         </adaptive-icon>)");
  f.res["mipmap-anydpi-v26/ic_round.xml"] = f.res["mipmap-anydpi-v26/ic_launcher.xml"];
  f.libs["lib/x86/libfoo.so"] = apk_test::bytes_of("so");
  const auto apk = make("adaptive", f);
  const auto p = inspect_package_file(apk);
  ASSERT_TRUE(p) << p.error().text();
  expect_agrees_with_badging(*p, badging_of(peers_, apk));
  ASSERT_TRUE(p->icon_bytes);
  EXPECT_EQ(*p->icon_bytes, entry_of(peers_, apk, "res/drawable-xxxhdpi-v4/fg.png"));
  EXPECT_FALSE(p->arm64_compatible);
  EXPECT_TRUE(p->is_game);  // the name holds ".game"
  EXPECT_EQ(p->recommended_orientation, "landscape");
  EXPECT_EQ(p->app_label, "adaptive");  // no label: the file's stem
  EXPECT_EQ(p->version_name, "1.0");
  EXPECT_EQ(p->version_code, 1u);
}

TEST_F(InspectFixtures, PortraitLauncherAndFallbackIcon) {
  Fixture f;
  f.manifest = std::string(kManifestHead) + R"(package="com.example.reader" android:versionCode="3">
    <application>
      <activity android:name=".Main" android:screenOrientation="portrait">
        <intent-filter><category android:name="android.intent.category.LAUNCHER"/></intent-filter>
      </activity>
    </application>
  </manifest>)";
  f.res["mipmap-hdpi/ic_launcher.png"] = apk_test::tiny_png(2, 3, 7, 7, 7);
  const auto apk = make("reader", f);
  const auto p = inspect_package_file(apk);
  ASSERT_TRUE(p) << p.error().text();
  expect_agrees_with_badging(*p, badging_of(peers_, apk));
  EXPECT_EQ(p->recommended_orientation, "portrait");
  ASSERT_TRUE(p->icon_bytes);  // found by name: the manifest names no icon
  EXPECT_EQ(*p->icon_bytes, entry_of(peers_, apk, "res/mipmap-hdpi-v4/ic_launcher.png"));
  // The label of a package without one comes from the name it was given.
  const Bytes bytes = apk_test::read_file(apk);
  struct Case {
    std::string_view file_name;
    std::string_view label;
  };
  const Case cases[] = {
      {"  My Reader  .apk", "  My Reader  "},
      {"dir/reader.v2.apk", "reader.v2"},
      {"   .apk", "com.example.reader"},
      {"", "com.example.reader"},
      {"bad\xff.apk", "com.example.reader"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_name);
    const auto q = inspect_package_bytes(bytes, c.file_name);
    ASSERT_TRUE(q) << q.error().text();
    EXPECT_EQ(q->app_label, c.label);
    EXPECT_EQ(q->file_name, c.file_name);
  }
}

// ---- Split bundles ----------------------------------------------------------------------

TEST_F(InspectFixtures, SplitBundles) {
  const Bytes base = apk_test::read_file(make("rich", rich_fixture()));
  Fixture portrait;
  portrait.manifest = std::string(kManifestHead) + R"(package="com.example.tool">
    <application android:label="Tool">
      <activity android:name=".Main" android:screenOrientation="portrait">
        <intent-filter><category android:name="android.intent.category.LAUNCHER"/></intent-filter>
      </activity>
    </application>
  </manifest>)";
  const Bytes portrait_base = apk_test::read_file(make("tool", portrait));
  const Bytes unity_split = ZipBuilder().add("lib/armeabi-v7a/libunity.so", "so").build();
  const Bytes empty_split = ZipBuilder().build();

  const Bytes bundle = ZipBuilder()
                           .add("__MACOSX/._Base.APK", "junk")
                           .add("splits/config.arm64_v8a.apk", empty_split)
                           .add("notes.txt", "n")
                           .add("splits/Base.APK", base, true)
                           .add("splits/config.x86_64.apk", "not a zip")
                           .build();
  const auto p = inspect_package_bytes(bundle, "game.apks");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->is_split_bundle);
  EXPECT_EQ(p->split_count, 3u);
  EXPECT_EQ(p->file_name, "game.apks");
  EXPECT_EQ(p->sha256, sha256_hex(bundle));
  EXPECT_EQ(p->size_bytes, bundle.size());
  EXPECT_EQ(p->package_name, "com.example.rich");
  // From the base, from a split's name, and from an unreadable split's name.
  EXPECT_EQ(p->native_abis, (std::vector<std::string>{"arm64-v8a", "x86", "x86_64"}));

  struct Case {
    std::string_view what;
    Bytes bundle;
    std::string_view package;
    bool is_game;
    std::string_view orientation;
  };
  const Case cases[] = {
      {"a split with a game engine makes a portrait base a landscape game",
       ZipBuilder().add("base.apk", portrait_base).add("split_unity.apk", unity_split).build(),
       "com.example.tool", true, "landscape"},
      {"without it the base's portrait stays",
       ZipBuilder().add("base.apk", portrait_base).add("split_x.apk", empty_split).build(),
       "com.example.tool", false, "portrait"},
      {"a base that is already a game keeps its orientation",
       ZipBuilder().add("base.apk", base).add("split_unity.apk", unity_split).build(),
       "com.example.rich", true, "landscape"},
      {"without a base name, the first name in order is the base",
       ZipBuilder().add("z.apk", "garbage").add("a.apk", portrait_base).build(), "com.example.tool",
       false, "portrait"},
      {"a name beginning with base beats others",
       ZipBuilder().add("a.apk", "garbage").add("base-feature.apk", portrait_base).build(),
       "com.example.tool", false, "portrait"},
      {"a manifest at the top makes a single package, inner packages unread",
       [&] {
         ZipBuilder z;
         const auto outer = ZipSliceIndex::parse(portrait_base);
         for (std::size_t i = 0; i < outer->entries().size(); ++i) {
           z.add(outer->entries()[i].name, outer->read_by_index_capped(i, 1 << 20)->to_vector());
         }
         z.add("inner/base.apk", base);
         return z.build();
       }(),
       "com.example.tool", false, "portrait"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto q = inspect_package_bytes(c.bundle, "b.apks");
    ASSERT_TRUE(q) << q.error().text();
    EXPECT_EQ(q->package_name, c.package);
    EXPECT_EQ(q->is_game, c.is_game);
    EXPECT_EQ(q->recommended_orientation, c.orientation);
  }
}

// ---- Failures ---------------------------------------------------------------------------

Bytes manifest_without_package() {
  return AxmlBuilder().leaf("manifest", {apk_test::a_int("versionCode", 0x0101021B, 1)}).build();
}

TEST(Inspect, FailuresAndTheirTexts) {
  struct Case {
    std::string_view what;
    Bytes package;
    ApkInspectError::Kind kind;
    std::string_view text;
  };
  const Case cases[] = {
      {"not an archive", apk_test::bytes_of("hello, this is not a zip file at all"),
       ApkInspectError::Kind::InvalidArchive,
       "invalid ZIP/APK archive: End-Of-Central-Directory signature not found"},
      {"no manifest and no splits", ZipBuilder().add("a.txt", "x").add("__MACOSX/b.apk", "y").build(),
       ApkInspectError::Kind::MissingEntry,
       "required archive entry missing: AndroidManifest.xml (or inner .apk splits)"},
      {"manifest without package", ZipBuilder().add("AndroidManifest.xml", manifest_without_package()).build(),
       ApkInspectError::Kind::InvalidManifest,
       "invalid binary AndroidManifest.xml: manifest missing package name"},
      {"text manifest", ZipBuilder().add("AndroidManifest.xml", "<manifest/>").build(),
       ApkInspectError::Kind::InvalidManifest,
       "invalid binary AndroidManifest.xml: not a valid binary AndroidManifest.xml (RES_XML_TYPE "
       "0x0003 missing)"},
      {"manifest over its cap", ZipBuilder().add({"AndroidManifest.xml", {1, 2}, false, {}, (64u << 20) + 1}).build(),
       ApkInspectError::Kind::InvalidArchive,
       "invalid ZIP/APK archive: entry 'AndroidManifest.xml' uncompressed size (67108865) exceeds "
       "safety cap (67108864)"},
      {"base split that is not an archive", ZipBuilder().add("base.apk", "nope").build(),
       ApkInspectError::Kind::InvalidArchive,
       "invalid ZIP/APK archive: file shorter than 22-byte ZIP EOCD"},
  };
  apk_test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto from_bytes = inspect_package_bytes(c.package, "p.apk");
    ASSERT_FALSE(from_bytes);
    EXPECT_EQ(from_bytes.error().kind, c.kind);
    EXPECT_EQ(from_bytes.error().text(), c.text);
    const auto path = dir / "p.apk";
    apk_test::write_file(path, c.package);
    const auto from_file = inspect_package_file(path);
    ASSERT_FALSE(from_file);
    EXPECT_EQ(from_file.error().text(), c.text);
  }
  const auto missing = inspect_package_file(dir / "missing.apk");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ApkInspectError::Kind::Io);
  EXPECT_EQ(missing.error().text(), "unable to read package file: No such file or directory");
  const auto folder = inspect_package_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, ApkInspectError::Kind::Io);
}

TEST(Inspect, LabelReferenceWithoutResourceTable) {
  const Bytes manifest =
      AxmlBuilder()
          .start("manifest", {a_str("package", 0, "com.example.bare")})
          .leaf("application", {apk_test::a_ref("label", 0x01010001, 0x7f010000)})
          .end()
          .build();
  const Bytes apk = ZipBuilder().add("AndroidManifest.xml", manifest, true).build();
  const auto p = inspect_package_bytes(apk, "Bare Name.apk");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->app_label, "Bare Name");
  EXPECT_TRUE(p->localized_labels.empty());
  EXPECT_EQ(p->file_name, "Bare Name.apk");
}

TEST(Inspect, FileNameFromThePath) {
  apk_test::TempDir dir;
  const Bytes manifest = AxmlBuilder().leaf("manifest", {a_str("package", 0, "com.example.n")}).build();
  const Bytes apk = ZipBuilder().add("AndroidManifest.xml", manifest).build();
  apk_test::write_file(dir / "x.apk", apk);
  for (const auto& [path, name] : std::vector<std::pair<std::filesystem::path, std::string>>{
           {dir / "x.apk", "x.apk"}, {dir / "." / "x.apk", "x.apk"}}) {
    const auto p = inspect_package_file(path);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->file_name, name);
    EXPECT_EQ(p->app_label, "x");
  }
}

TEST(Inspect, StoreControllerCompliance) {
  InspectedPackage ok;
  ok.package_name = std::string(kStoreControllerPackageId);
  ok.permissions = {"android.permission.INTERNET"};
  EXPECT_TRUE(verify_store_controller_compliance(ok));
  struct Case {
    std::function<void(InspectedPackage&)> change;
    std::string_view text;
  };
  const Case cases[] = {
      {[](InspectedPackage& p) { p.package_name = "com.example.other"; },
       "APK store compliance violation: expected store controller package 'com.tavovm.remote.store', "
       "got 'com.example.other'"},
      {[](InspectedPackage& p) {
         p.declares_accessibility_service = true;
         p.declares_media_projection_service = true;
       },
       "APK store compliance violation: store controller flavor must not declare an AccessibilityService"},
      {[](InspectedPackage& p) { p.declares_media_projection_service = true; },
       "APK store compliance violation: store controller flavor must not declare a mediaProjection "
       "foreground service"},
      {[](InspectedPackage& p) {
         p.permissions.push_back("android.permission.SYSTEM_ALERT_WINDOW");
         p.permissions.push_back("android.permission.QUERY_ALL_PACKAGES");
       },
       "APK store compliance violation: forbidden sensitive permission "
       "'android.permission.SYSTEM_ALERT_WINDOW' present in store controller APK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    InspectedPackage p = ok;
    c.change(p);
    const auto r = verify_store_controller_compliance(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ApkInspectError::Kind::ComplianceViolation);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

}  // namespace
}  // namespace tavo::apk
