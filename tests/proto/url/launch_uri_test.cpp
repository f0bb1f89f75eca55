#include "proto/url/launch_uri.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <optional>
#include <string>

namespace tavo::proto::url {
namespace {

constexpr std::string_view kBase = "tavoremote://launch?host=h1&target=t1&pkg=com.example.app";

std::string with_query(std::string_view extra) { return std::string(kBase) + std::string(extra); }

TEST(LaunchUri, ParsesTheBasicLink) {
  EXPECT_EQ(RemoteAppLaunchUri::parse(kBase),
            (RemoteAppLaunchUri{.host = "h1", .target = "t1", .package_name = "com.example.app",
                                .standalone = true}));
}

TEST(LaunchUri, RefusesWhatIsNotACompleteLaunchLink) {
  const std::string pkg180 = std::string(90, 'a') + "." + std::string(89, 'b');
  const std::string pkg181 = pkg180 + "c";
  const std::string cases[] = {
      "tavoremote://launch?host=h1&target=t1",
      "tavoremote://launch?host=h1&target=t1&pkg=comexample",
      "tavoremote://launch?host=h1&target=t1&pkg=.com.app",
      "tavoremote://launch?host=h1&target=t1&pkg=com.app.",
      "tavoremote://launch?host=h1&target=t1&pkg=com.ex%20ample",
      "tavoremote://launch?host=h1&target=t1&pkg=" + pkg181,
      "tavoremote://launch?host=%20&target=t1&pkg=a.b",
      "tavoremote://launch",
      "tavoremote://launch?",
      "tavoremote://launcher?host=h1&target=t1&pkg=a.b",
      "TAVOREMOTE://launch?host=h1&target=t1&pkg=a.b",
      "tavoremote://?host=h1&target=t1&pkg=a.b",
      "tavoremote:///?host=h1&target=t1&pkg=a.b",
      "tavoremote://x/launch?host=h1&target=t1&pkg=a.b",
      "https://example.com/launch?host=h1&target=t1&pkg=a.b",
      "https://" + std::string(kUniversalLinkHost) + ".evil.com/launch?host=h1&target=t1&pkg=a.b",
      "ftp://" + std::string(kUniversalLinkHost) + "/launch?host=h1&target=t1&pkg=a.b",
      "",
  };
  for (const std::string& c : cases) {
    EXPECT_EQ(RemoteAppLaunchUri::parse(c), std::nullopt) << c;
  }
  EXPECT_EQ(RemoteAppLaunchUri::parse("tavoremote://launch?host=h1&target=t1&pkg=" + pkg180)
                ->package_name,
            pkg180);
}

TEST(LaunchUri, QueryPieces) {
  struct Case {
    std::string link;
    std::optional<RemoteAppLaunchUri> expected;
  };
  const RemoteAppLaunchUri base{.host = "h1", .target = "t1", .package_name = "com.example.app"};
  auto but = [&](auto change) {
    RemoteAppLaunchUri u = base;
    change(u);
    return std::optional(u);
  };
  const Case cases[] = {
      {"tavoremote://launch/?host=h1&target=t1&pkg=com.example.app", base},
      {"tavoremote://launch//?host=h1&target=t1&pkg=com.example.app", base},
      {"https://" + std::string(kUniversalLinkHost) + "/launch?host=h1&target=t1&pkg=com.example.app",
       base},
      {"http://" + std::string(kUniversalLinkHost) + "/launch/?host=h1&target=t1&pkg=com.example.app",
       base},
      {"tavoremote://launch?host=h1&vm=t2&pkg=com.example.app", but([](auto& u) { u.target = "t2"; })},
      {with_query("&vm=t2"), but([](auto& u) { u.target = "t2"; })},
      {with_query("&target=%20"), base},
      {with_query("&pkg=bad&pkg=org.x"), but([](auto& u) { u.package_name = "org.x"; })},
      {with_query("&pkg=org.x&pkg=bad"), but([](auto& u) { u.package_name = "org.x"; })},
      {with_query("&standalone=0"), but([](auto& u) { u.standalone = false; })},
      {with_query("&standalone=false"), but([](auto& u) { u.standalone = false; })},
      {with_query("&standalone=FaLsE"), but([](auto& u) { u.standalone = false; })},
      {with_query("&standalone=no"), base},
      {with_query("&standalone="), base},
      {with_query("&standalone=00"), base},
      {with_query("&standalone=0&standalone=1"), base},
      {with_query("&orientation=L"), but([](auto& u) { u.orientation = "landscape"; })},
      {with_query("&orientation=%20Vertical%20"), but([](auto& u) { u.orientation = "portrait"; })},
      {with_query("&orientation=horizontal"), but([](auto& u) { u.orientation = "landscape"; })},
      {with_query("&orientation=p&orientation=sideways"), base},
      {with_query("&title=a+b"), but([](auto& u) { u.title = "a b"; })},
      {with_query("&title=+"), base},
      {with_query("&title=a=b"), but([](auto& u) { u.title = "a=b"; })},
      {with_query("&title=%20x%20"), but([](auto& u) { u.title = " x "; })},
      {with_query("&title=%E4%B8%AD%FF"), but([](auto& u) { u.title = "\xE4\xB8\xAD\xEF\xBF\xBD"; })},
      {with_query("&addr=10.0.0.2:17582"), but([](auto& u) { u.addr = "10.0.0.2:17582"; })},
      {with_query("&host&=x&&unknown=1"), base},
      {"tavoremote://launch?pkg=com.example.app&target=t1&host=h1", base},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RemoteAppLaunchUri::parse(c.link), c.expected) << c.link;
  }
}

TEST(LaunchUri, WritesSchemeAndUniversalLinks) {
  RemoteAppLaunchUri uri{.host = "h1", .target = "t1", .package_name = "com.x.y",
                         .orientation = "landscape", .standalone = false, .title = "My App"};
  EXPECT_EQ(RemoteAppLaunchUri::to_scheme_url(uri),
            "tavoremote://launch?host=h1&target=t1&pkg=com.x.y&standalone=0&orientation=landscape"
            "&title=My%20App");
  EXPECT_EQ(RemoteAppLaunchUri::to_universal_link(uri),
            "https://" + std::string(kUniversalLinkHost) +
                "/launch?host=h1&target=t1&pkg=com.x.y&standalone=0&orientation=landscape"
                "&title=My%20App");
  uri.title = "   ";
  uri.addr = "\t";
  uri.orientation = "";
  EXPECT_EQ(RemoteAppLaunchUri::to_scheme_url(uri),
            "tavoremote://launch?host=h1&target=t1&pkg=com.x.y&standalone=0&orientation=");
}

TEST(LaunchUri, WrittenLinksParseBackToTheRecord) {
  const RemoteAppLaunchUri records[] = {
      {.host = "dev 1/ä", .target = "display:0&1", .package_name = "com.a-b.c_d"},
      {.host = "h", .target = "t", .package_name = "a.b", .orientation = "portrait",
       .standalone = false, .title = " Title + more ", .addr = "[::1]:17582"},
  };
  for (const auto& r : records) {
    EXPECT_EQ(RemoteAppLaunchUri::parse(RemoteAppLaunchUri::to_scheme_url(r)), r);
    EXPECT_EQ(RemoteAppLaunchUri::parse(RemoteAppLaunchUri::to_universal_link(r)), r);
  }
}

TEST(LaunchUri, Json) {
  const RemoteAppLaunchUri uri{.host = "h1", .target = "t1", .package_name = "a.b"};
  EXPECT_EQ(write_launch_uri_text(uri),
            R"({"host":"h1","target":"t1","package_name":"a.b","orientation":null,)"
            R"("standalone":true,"title":null})");
  EXPECT_EQ(boost::json::serialize(write_launch_uri(uri)),
            R"({"host":"h1","orientation":null,"package_name":"a.b","standalone":true,)"
            R"("target":"t1","title":null})");
  RemoteAppLaunchUri full = uri;
  full.addr = "x";
  full.title = "T";
  EXPECT_EQ(read_launch_uri(write_launch_uri_text(full)).value(), full);
  EXPECT_EQ(read_launch_uri(R"(["h1","t1","a.b",null,true,null,null])").value(), uri);
  EXPECT_EQ(read_launch_uri(R"(["h1","t1","a.b",null,true,null])").error(),
            "invalid length 6, expected struct RemoteAppLaunchUri with 7 elements at line 1 column 32");

  EXPECT_EQ(read_launch_uri(R"({"host":"h1","package_name":"a.b"})").error(),
            "missing field `target` at line 1 column 34");
  EXPECT_EQ(read_launch_uri(R"({"host":"h1","target":"t","package_name":"a","standalone":true,)"
                            R"("addr":null,"extra":[1]})")
                .value()
                .addr,
            std::nullopt);
  EXPECT_EQ(read_launch_uri("7").error(),
            "invalid type: integer `7`, expected struct RemoteAppLaunchUri at line 1 column 1");
}

TEST(LaunchUri, PackageNamesAndOrientations) {
  EXPECT_TRUE(is_safe_package_name("a.b"));
  EXPECT_TRUE(is_safe_package_name("A-1._.z"));
  EXPECT_FALSE(is_safe_package_name("a..b/c"));
  EXPECT_FALSE(is_safe_package_name("."));
  EXPECT_FALSE(is_safe_package_name(""));
  EXPECT_FALSE(is_safe_package_name("com.\xC3\xA9"));
  EXPECT_EQ(normalize_orientation(" P "), "portrait");
  EXPECT_EQ(normalize_orientation("LANDSCAPE"), "landscape");
  EXPECT_EQ(normalize_orientation("\xE3\x80\x80l"), "landscape");
  EXPECT_EQ(normalize_orientation(""), std::nullopt);
  EXPECT_EQ(normalize_orientation("portraits"), std::nullopt);
}

}  // namespace
}  // namespace tavo::proto::url
