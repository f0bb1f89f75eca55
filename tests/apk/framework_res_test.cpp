// The real framework package of Debian's android-framework-res (45 MB, 7,600 entries, a
// 31 MB resource table): our readers against aapt's dumps of the same file.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "apk/arsc.hpp"
#include "apk/axml.hpp"
#include "apk/icon.hpp"
#include "apk/inspect.hpp"
#include "apk/zip.hpp"
#include "fixtures.hpp"

namespace tavo::apk {
namespace {

// Opens the archive anew for each test. The tests use archive_ without checking it, because a
// failure or skip in SetUp keeps the test body from running.
class FrameworkRes : public ::testing::Test {
 protected:
  void SetUp() override {
    aapt_ = ::tavo::test::find_program("aapt");
    if (aapt_.empty() || !std::filesystem::exists(apk_test::kFrameworkRes)) {
      const char* ci = std::getenv("CI");
      // On CI a missing tool is a failure, so the comparison cannot drop out unnoticed; elsewhere
      // the test is skipped. Both macros also return from SetUp.
      if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "aapt or framework-res missing";
      GTEST_SKIP() << "aapt or android-framework-res not installed (scripts/setup installs them)";
    }
    auto archive = ZipFileIndex::open(apk_test::kFrameworkRes);
    ASSERT_TRUE(archive) << archive.error().text();
    archive_.emplace(std::move(*archive));
  }
  std::string aapt_;
  std::optional<ZipFileIndex> archive_;
};

// The attributes of the manifest's elements as `aapt dump xmltree` prints them.
struct XmlTree {
  // Kept as text so that missing values stay empty; integers are turned into decimal and
  // references keep the form "@0x...".
  std::string package, version_code, version_name, min_sdk, target_sdk, label, icon;
  std::vector<std::string> permissions;
};

// Remembers the latest element line and assigns the attribute lines after it to that element.
// Nesting is not tracked; the element name alone decides.
XmlTree xmltree_of(const std::string& aapt) {
  XmlTree t;
  std::istringstream in(apk_test::run_peer(
      {aapt, "dump", "xmltree", std::string(apk_test::kFrameworkRes), "AndroidManifest.xml"}));
  const std::regex element(R"(^\s*E: ([\w-]+) )");
  // The namespace prefix and the resource id are optional and dropped, so "A:
  // android:minSdkVersion(0x0101020c)=(type 0x10)0x1d" gives the name "minSdkVersion" and the
  // value "(type 0x10)0x1d".
  const std::regex attr(R"(^\s*A: (?:android:)?(\w+)(?:\(0x[0-9a-f]+\))?=(.*)$)");
  std::string current;
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, element)) {
      current = m[1];
      continue;
    }
    if (!std::regex_match(line, m, attr)) continue;
    const std::string name = m[1];
    // Quoted text is cut at its second quote, which drops the Raw part. The integer prefix is 11
    // characters long, and the hexadecimal rest is converted, so 0x1d becomes "29".
    std::string value = m[2];
    // "text" (Raw: "text"), (type 0x10)0x1d, @0x01040082
    if (value.starts_with('"')) value = value.substr(1, value.find('"', 1) - 1);
    else if (value.starts_with("(type 0x10)")) value = std::to_string(std::stoul(value.substr(11), nullptr, 16));
    if (current == "manifest" && name == "package") t.package = value;
    if (current == "manifest" && name == "versionCode") t.version_code = value;
    if (current == "manifest" && name == "versionName") t.version_name = value;
    if (current == "uses-sdk" && name == "minSdkVersion") t.min_sdk = value;
    if (current == "uses-sdk" && name == "targetSdkVersion") t.target_sdk = value;
    if (current == "application" && name == "label") t.label = value;
    if (current == "application" && name == "icon") t.icon = value;
    // Collected in document order, so the later comparison of the vectors checks order and
    // duplicates as well.
    if (current == "uses-permission" && name == "name") t.permissions.push_back(value);
  }
  return t;
}

TEST_F(FrameworkRes, ManifestAgreesWithXmltree) {
  const auto bytes = archive_->read_entry_capped("AndroidManifest.xml", kManifestCap);
  ASSERT_TRUE(bytes) << bytes.error().text();
  const auto m = parse_android_manifest(bytes->bytes());
  ASSERT_TRUE(m) << m.error().text();
  const XmlTree t = xmltree_of(aapt_);
  // Without this, a dump in which no line matched would let two empty permission lists pass as
  // equal.
  ASSERT_FALSE(t.permissions.empty());
  EXPECT_EQ(m->package, t.package);
  EXPECT_EQ(std::to_string(m->version_code.value_or(0)), t.version_code);
  EXPECT_EQ(m->version_name, AttrVal::of_str(t.version_name));
  EXPECT_EQ(std::to_string(m->min_sdk_version.value_or(0)), t.min_sdk);
  EXPECT_EQ(std::to_string(m->target_sdk_version.value_or(0)), t.target_sdk);
  char ref[16];
  // Eight lowercase digits with leading zeros match aapt's spelling; with "@0x" and the final zero
  // that makes 12 of the 16 bytes.
  std::snprintf(ref, sizeof ref, "@0x%08x", m->label ? m->label->num : 0);
  EXPECT_EQ(ref, t.label);
  std::snprintf(ref, sizeof ref, "@0x%08x", m->icon ? m->icon->num : 0);
  EXPECT_EQ(ref, t.icon);
  EXPECT_EQ(m->permissions, t.permissions);
}

// One resource's values per configuration, as `aapt dump --values resources` prints them.
struct DumpedValue {
  std::string config;
  std::string value;  // the string, or "@0x..." for a reference
};

std::map<std::uint32_t, std::vector<DumpedValue>> dumped_values(const std::string& aapt,
                                                                 std::vector<std::uint32_t> ids) {
  // Values are appended in the order of the dump, which the caller relies on when it compares them
  // by position.
  std::map<std::uint32_t, std::vector<DumpedValue>> out;
  std::istringstream in(apk_test::run_peer({aapt, "dump", "--values", "resources",
                                        std::string(apk_test::kFrameworkRes)}));
  std::string config;
  const std::regex config_line(R"(^      config (.*):$)");
  const std::regex resource_line(R"(^        resource 0x([0-9a-f]{8}) )");
  // The pattern itself contains a parenthesis followed by a quote, which would end a plain raw
  // string; the delimiter "re" prevents that.
  const std::regex string_value(R"re(^\s+\(string(?:8|16)\) "(.*)"$)re");
  const std::regex ref_value(R"(^\s+\(reference\) (0x[0-9a-f]{8})$)");
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, config_line)) {
      config = m[1];
      continue;
    }
    // The plain prefix test comes first to spare the costly regular expression on most lines of a
    // very long dump.
    if (!line.starts_with("        resource 0x") || !std::regex_search(line, m, resource_line)) continue;
    const auto id = static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
    if (std::ranges::find(ids, id) == ids.end()) continue;
    std::string value_line;
    // The value is on the line after its resource. The id is already extracted, since m is
    // overwritten below. Values that are neither strings nor references are dropped, so an id with
    // no others is missing from the map.
    std::getline(in, value_line);
    if (std::regex_match(value_line, m, string_value)) out[id].push_back({config, m[1]});
    else if (std::regex_match(value_line, m, ref_value)) out[id].push_back({config, "@" + m[1].str()});
  }
  return out;
}

// The language of an aapt configuration name ("mcc1-mnc1-zh-rCN" -> "zh", "b+sr+Latn" ->
// "sr"), empty without one.
std::string language_of(const std::string& config) {
  std::istringstream parts(config);
  for (std::string part; std::getline(parts, part, '-');) {
    // In "b+sr+Latn" the second plus is at 4, so 4 - 2 = 2 characters are taken; without a second
    // plus the count is huge and substr takes the rest.
    if (part.starts_with("b+")) return part.substr(2, part.find('+', 2) - 2);
    if (part.starts_with("mcc") || part.starts_with("mnc") || part == "car") continue;
    // "land" is too long, "v4" has a digit and "rCN" has capitals, but "car" would pass as a
    // language and is therefore excluded above.
    if (part.size() >= 2 && part.size() <= 3 && std::ranges::all_of(part, ::islower)) return part;
  }
  return {};
}

TEST_F(FrameworkRes, ResourceValuesAgreeWithDumpResources) {
  const auto bytes = archive_->read_entry_capped("resources.arsc", kResourceTableCap);
  ASSERT_TRUE(bytes) << bytes.error().text();
  const auto index = ArscIndex::parse(bytes->bytes());
  ASSERT_TRUE(index);
  const auto manifest = parse_android_manifest(archive_->read_entry_capped("AndroidManifest.xml", kManifestCap)->bytes());
  ASSERT_TRUE(manifest && manifest->label && manifest->icon);
  const std::uint32_t label = manifest->label->num;
  const std::uint32_t icon = manifest->icon->num;
  const auto dumped = dumped_values(aapt_, {label, icon});
  for (const std::uint32_t id : {label, icon}) {
    SCOPED_TRACE(id);
    const auto& expected = dumped.at(id);
    const auto ours = index->candidates(id);
    // Compared by position below, so the candidates must come in the order of the table.
    ASSERT_EQ(ours.size(), expected.size());
    // Makes sure that several configurations are really compared, not just a default value.
    ASSERT_GT(ours.size(), 4u);
    for (std::size_t i = 0; i < ours.size(); ++i) {
      SCOPED_TRACE(expected[i].config);
      EXPECT_EQ(ours[i].locale, language_of(expected[i].config));
      ASSERT_EQ(ours[i].kind, CandidateValue::Kind::Str);
      EXPECT_EQ(ours[i].str, expected[i].value);
    }
  }
  // The label in each language: the first value of that language in table order.
  std::map<std::string, std::string> labels;
  for (const auto& v : dumped.at(label)) {
    const std::string lang = language_of(v.config);
    // try_emplace leaves an existing key alone, so a zh-rTW value after a zh-rCN one does not
    // replace it.
    labels.try_emplace(lang.empty() ? "default" : lang, v.value);
  }
  EXPECT_EQ(index->resolve_localized_labels(label), labels);
  EXPECT_EQ(index->resolve_string(label, std::nullopt), labels.at("default"));
  // A fixed expectation that depends on the installed framework package, unlike the values above,
  // which come from aapt.
  EXPECT_EQ(index->resolve_best_icon_path(icon), "res/drawable-xxhdpi-v4/ic_launcher_android.png");
}

TEST_F(FrameworkRes, InspectionAgreesWithBadging) {
  const auto p = inspect_package_file(apk_test::kFrameworkRes);
  ASSERT_TRUE(p) << p.error().text();
  std::istringstream in(apk_test::run_peer({aapt_, "dump", "badging", std::string(apk_test::kFrameworkRes)}));
  std::vector<std::string> permissions;
  std::string icon_path;
  int icon_density = 0;
  std::smatch m;
  const std::regex icon(R"(^application-icon-(\d+):'(.*)'$)");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("package: ")) {
      // One search for the joined text also checks that the three fields are adjacent and in this
      // order.
      EXPECT_NE(line.find("name='" + p->package_name + "' versionCode='" +
                          std::to_string(p->version_code) + "' versionName='" + p->version_name + "'"),
                std::string::npos)
          << line;
    } else if (line.starts_with("uses-permission: name='")) {
      // The prefix is 23 characters long; the value runs to the next quote.
      permissions.push_back(line.substr(23, line.find('\'', 23) - 23));
    } else if (line.starts_with("application-label:'")) {
      // Skips the 19 characters of the prefix and drops the closing quote, 20 in all, so an
      // apostrophe inside the label survives. Lines for a particular language have a dash after
      // "label" and do not match.
      EXPECT_EQ(p->localized_labels.at("default"), line.substr(19, line.size() - 20));
    } else if (std::regex_match(line, m, icon) && std::stoi(m[1]) < 65534 && std::stoi(m[1]) > icon_density) {
      // Keeps the densest icon below 65534, and the first one on a tie: of 160, 480 and 65534 it
      // keeps 480.
      icon_density = std::stoi(m[1]);
      icon_path = m[2];
    }
  }
  EXPECT_EQ(p->permissions, permissions);
  // aapt's choice for the densest screen is a raster image here: it is ours too.
  ASSERT_TRUE(p->icon_bytes);
  // Compares contents rather than paths, so another entry with the same image would also pass.
  EXPECT_EQ(*p->icon_bytes, archive_->read_entry_capped(icon_path, kIconImageCap)->to_vector());
  EXPECT_TRUE(p->native_abis.empty());
  EXPECT_EQ(p->size_bytes, std::filesystem::file_size(apk_test::kFrameworkRes));
}

}  // namespace
}  // namespace tavo::apk
