#include "app/desktop/shortcuts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <boost/json/serialize.hpp>

#include "app/desktop/desktop_entry.hpp"
#include "app/desktop/desktop_peers.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::desktop {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  out.push_back(text.substr(start));
  return out;
}

RemoteShortcutRequest sample_request() {
  RemoteShortcutRequest r;
  r.app_name = "Game";
  r.launch_uri = proto::url::RemoteAppLaunchUri{"host-1", "primary", "com.example.game", "landscape", true,
                                                "My Game 100%", std::nullopt};
  r.destination = "/tmp";
  return r;
}

// A tiny real PNG (1x1), so that file and identify have a picture to read.
const std::vector<std::uint8_t> kPng = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4,
    0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0,
    0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99, 0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45,
    0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

TEST(ShortcutNames, SlugsFileNamesAndEscapes) {
  struct Case { std::string_view in, out; };
  const Case slugs[] = {{"Ab C!", "ab-c"}, {"!!!", "app"}, {"\xC3\x84rger", "rger"}, {"a--b", "a--b"},
                        {"", "app"}, {"x\xE2\x82\xACy", "x-y"}};
  for (auto c : slugs) EXPECT_EQ(sanitize_id_slug(c.in), c.out) << c.in;
  EXPECT_EQ(sanitize_id_slug(std::string(200, 'Q')), std::string(80, 'q'));
  EXPECT_EQ(sanitize_id_slug(std::string(79, 'a') + "!b"), std::string(79, 'a') + "-");

  const Case names[] = {{"  a:b/c  ", "a-b-c"}, {"...", "TaVo Remote App"}, {"", "TaVo Remote App"},
                        {"a\tb", "a b"}, {"a\xC2\x85" "b", "a b"}, {"..x..", "x"}, {"a\"*<>?\\|b", "a-------b"},
                        {std::string_view("a\0b", 3), "a-b"}, {"\xE3\x80\x80 Game \xE3\x80\x80", "Game"}};
  for (auto c : names) EXPECT_EQ(sanitize_filename(c.in), c.out) << c.in;

  EXPECT_EQ(html_escape("a<b & \"c\" 'd'"), "a&lt;b &amp; &quot;c&quot; 'd'");
  EXPECT_EQ(html_escape("&lt;"), "&amp;lt;");
}

TEST(ShortcutRequest, ReadsTheCommandArgument) {
  const std::string uri = R"({"host":"h","target":"t","package_name":"com.a.b","orientation":null,"standalone":true,"title":null})";
  auto ok = read_remote_shortcut_request(R"({"app_name":"A","launch_uri":)" + uri +
                                         R"(,"destination":"/d","extra":[1,{"x":2}],"host_label":null})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->launch_uri.package_name, "com.a.b");
  EXPECT_FALSE(ok->host_label);

  struct Case { std::string text; std::string_view has; };
  const Case bad[] = {
      {R"({"launch_uri":)" + uri + R"(,"destination":"/d"})", "missing field `app_name`"},
      {R"({"app_name":"A","destination":"/d"})", "missing field `launch_uri`"},
      {R"({"app_name":"A","launch_uri":)" + uri + "}", "missing field `destination`"},
      {R"({"app_name":"A","app_name":"B","launch_uri":)" + uri + R"(,"destination":"/d"})", "duplicate field `app_name`"},
      {R"({"app_name":1,"launch_uri":)" + uri + R"(,"destination":"/d"})", "invalid type"},
      {R"("x")", "struct RemoteShortcutRequest"},
  };
  for (const auto& c : bad) {
    auto r = read_remote_shortcut_request(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.has), std::string::npos) << r.error();
  }
  CreatedShortcutArtifact a{"linux", "/p", "tavoremote://x", "id"};
  const std::string written = write_created_shortcut_artifact(a);
  EXPECT_EQ(written, R"({"platform":"linux","path":"/p","launch_url":"tavoremote://x","app_user_model_id":"id"})");
  EXPECT_TRUE(read_created_shortcut_artifact(written));
  auto wrong = read_created_shortcut_artifact("7");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("struct CreatedShortcutArtifact"), std::string::npos);
}

TEST(ShortcutWebClip, PageLinesIconAndLaunchLiteral) {
  auto r = sample_request();
  r.app_name = "A<b> & \"c\"";
  const std::string link = proto::url::RemoteAppLaunchUri::to_scheme_url(r.launch_uri);
  const auto lines = split_lines(build_ios_webclip_html(r));
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[7], R"(  <meta name="apple-mobile-web-app-title" content="A&lt;b&gt; &amp; &quot;c&quot;" />)");
  EXPECT_EQ(lines[8], "  ");
  EXPECT_EQ(lines[15], "    <p>Opening <strong>A&lt;b&gt; &amp; &quot;c&quot;</strong> in TaVo Remote\u2026</p>");
  EXPECT_EQ(lines[17], "  <script>window.location.replace(\"" + link + "\");</script>");
  EXPECT_EQ(lines[19], "</html>");

  struct Case { std::optional<std::string> url; std::string line9; };
  const Case icons[] = {
      {"data:image/png;base64,AAAA", R"(  <link rel="apple-touch-icon" href="data:image/png;base64,AAAA" />)"},
      {"data:image/png;a&b", R"(  <link rel="apple-touch-icon" href="data:image/png;a&amp;b" />)"},
      {"data:text/plain;base64,AAAA", "  "},
      {"data:image/png;\"onload=x", "  "},
      {"data:image/<svg>", "  "},
      {"data:image", "  "},
      {std::nullopt, "  "},
  };
  for (const auto& c : icons) {
    r.icon_data_url = c.url;
    EXPECT_EQ(split_lines(build_ios_webclip_html(r))[8], c.line9);
  }
}

TEST(ShortcutHarmony, WantObjectInKeyOrder) {
  auto r = sample_request();
  const std::string link = proto::url::RemoteAppLaunchUri::to_scheme_url(r.launch_uri);
  EXPECT_EQ(boost::json::serialize(build_harmonyos_want_json(r)),
            R"({"abilityName":"EntryAbility","bundleName":"com.tavovm.remote.hm","moduleName":"entry","parameters":{"appName":"Game","hostId":"host-1","launchUrl":")" +
                link + R"(","orientation":"landscape","packageName":"com.example.game","standalone":true,"targetId":"primary"}})");
  r.launch_uri.orientation.reset();
  EXPECT_NE(boost::json::serialize(build_harmonyos_want_json(r)).find(R"("orientation":null)"), std::string::npos);
}

TEST(ShortcutPrepare, NameSlugIconAndTheMobileRefusal) {
  auto r = sample_request();
  r.host_label = "  PC  ";
  r.icon_data_url = "data:image/png;base64,iVBORw==";
  auto p = prepare_native_shortcut(r);
  EXPECT_EQ(p.name, "Game (PC)");
  EXPECT_EQ(p.slug, "host-1-primary-com-example-game");
  EXPECT_EQ(p.bundle_id, "com.tavovm.remote.app.host-1-primary-com-example-game");
  ASSERT_TRUE(p.icon_png);
  EXPECT_EQ(*p.icon_png, (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}));

  struct Case { std::optional<std::string> label; std::string name; };
  const Case labels[] = {{"   ", "Game"}, {std::nullopt, "Game"}, {"../../etc", "Game (..-..-etc)"},
                         {"a\nb", "Game (a b)"}};
  for (const auto& c : labels) {
    r.host_label = c.label;
    EXPECT_EQ(prepare_native_shortcut(r).name, c.name);
  }
  r.icon_data_url = "data:image/png;base64,@@@";
  EXPECT_FALSE(prepare_native_shortcut(r).icon_png);
  r.icon_data_url = "iVBORw==";  // no "base64,": the whole text
  EXPECT_TRUE(prepare_native_shortcut(r).icon_png);

  auto refused = create_native_remote_shortcut(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "desktop file shortcuts are unavailable on mobile OS; use iOS WebClip or Android launcher pinning");
}

class ShortcutFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", (home_.path() / "home").c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }
  TempDir home_{"tavo-shortcut"};
  std::optional<std::string> saved_home_;
};

TEST_F(ShortcutFiles, LinuxEntriesPassTheValidator) {
  // Launch links hold "%" (percent-encoding) and "&"; names may hold anything a user types.
  struct Case { std::string name; std::string link; };
  const Case cases[] = {
      {"Game (PC)", proto::url::RemoteAppLaunchUri::to_scheme_url(sample_request().launch_uri)},
      {"Back\\slash `tick` $HOME 50%", "tavoremote://launch?host=a&title=x%22y%24z"},
      {"Quote\"d", "tavoremote://launch?q=\"$(id)\"`id`\\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slug = "s" + std::to_string(n++);
    auto path = create_linux_xdg_shortcut(home_.path() / "apps" / "deep", c.name, slug, c.link,
                                          std::span<const std::uint8_t>(kPng));
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->filename(), "tavo-remote-" + slug + ".desktop");
    EXPECT_EQ(test::desktop_file_complaints(*path), "");
    EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms(0755));
    const std::string text = test::slurp(*path);
    const fs::path icon = home_.path() / "home/.local/share/icons/hicolor/256x256/apps" / ("tavo-remote-" + slug + ".png");
    EXPECT_NE(text.find("\nIcon=" + icon.string() + "\n"), std::string::npos);
    EXPECT_EQ(test::slurp(icon), std::string(kPng.begin(), kPng.end()));
    EXPECT_NE(text.find("\nStartupWMClass=tavo-remote-" + slug + "\n"), std::string::npos);
  }
  const std::string exec = split_lines(test::slurp(home_.path() / "apps/deep/tavo-remote-s1.desktop"))[5];
  EXPECT_EQ(exec, R"(Exec=xdg-open "tavoremote://launch?host=a&title=x%%22y%%24z")");

  // Without an icon the theme name is used; a file where the folder should be fails.
  auto plain = create_linux_xdg_shortcut(home_.path() / "plain", "X", "p", "tavoremote://launch?a=1", std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_NE(test::slurp(*plain).find("\nIcon=tavo-remote\n"), std::string::npos);
  std::ofstream(home_.path() / "blocker") << "x";
  EXPECT_FALSE(create_linux_xdg_shortcut(home_.path() / "blocker" / "sub", "X", "p", "l", std::nullopt));
}

TEST_F(ShortcutFiles, MacosBundleReadsBackWithPlistlibAndItsLauncherQuotes) {
  const std::string link = "tavoremote://launch?host=it's&t='x'";
  auto bundle = create_macos_remote_wrapper(home_.path(), "A&B <\"Game\">", "com.tavovm.remote.app.s",
                                            link, std::span<const std::uint8_t>(kPng));
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->filename(), "A&B <\"Game\">.app");
  EXPECT_EQ(test::plist_as_json(*bundle / "Contents/Info.plist"),
            R"({"CFBundleDisplayName":"A&B <\"Game\">","CFBundleExecutable":"launcher","CFBundleIconFile":"icon.png",)"
            R"("CFBundleIdentifier":"com.tavovm.remote.app.s","CFBundleName":"A&B <\"Game\">",)"
            R"("CFBundlePackageType":"APPL","CFBundleShortVersionString":"1.0",)"
            R"("CFBundleURLTypes":[{"CFBundleURLName":"com.tavovm.remote.app.s","CFBundleURLSchemes":["tavoremote"]}],)"
            R"("CFBundleVersion":"1.0"})");
  const fs::path launcher = *bundle / "Contents/MacOS/launcher";
  const std::string script = test::slurp(launcher);
  EXPECT_EQ(script, "#!/bin/sh\nexec /usr/bin/open 'tavoremote://launch?host=it'\\''s&t='\\''x'\\'''\n");
  EXPECT_EQ(fs::status(launcher).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(test::slurp(*bundle / "Contents/Resources/icon.png").size(), kPng.size());
  // The shell reads the quoted argument back as the link.
  const std::string arg = script.substr(script.find("open ") + 5, script.size() - script.find("open ") - 6);
  auto echoed = test::run_program({"/bin/sh", "-c", "printf %s " + arg}, std::chrono::seconds(10));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->out, link);
}

TEST_F(ShortcutFiles, WindowsShortcutAndIcoReadByFileAndIdentify) {
  auto url = create_windows_remote_shortcut(home_.path() / "win", "Game (PC)", "slug", "tavoremote://launch?a=1",
                                            std::span<const std::uint8_t>(kPng));
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->filename(), "Game (PC).url");
  const fs::path ico = home_.path() / "win/.tavo-icons/slug.ico";
  EXPECT_EQ(test::slurp(*url),
            "[InternetShortcut]\r\nURL=tavoremote://launch?a=1\r\nIconFile=" + ico.string() + "\r\nIconIndex=0\r\n");
  auto kind = test::run_program({"/usr/bin/file", "-b", ico.string()}, std::chrono::seconds(10));
  ASSERT_TRUE(kind);
  EXPECT_NE(kind->out.find("MS Windows icon resource - 1 icon, 256x256"), std::string::npos) << kind->out;
  auto id = test::run_program({"/usr/bin/identify", "-format", "%w %h\n", "ico:" + ico.string()},
                              std::chrono::seconds(30));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->exit_code, 0);
  EXPECT_EQ(id->out, "1 1\n");

  auto no_icon = create_windows_remote_shortcut(home_.path() / "win2", "G", "s", "tavoremote://x", std::nullopt);
  ASSERT_TRUE(no_icon);
  EXPECT_EQ(test::slurp(*no_icon), "[InternetShortcut]\r\nURL=tavoremote://x\r\n");

  const auto empty = wrap_png_in_ico({});
  EXPECT_EQ(empty, (std::vector<std::uint8_t>{0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 32, 0, 0, 0, 0, 0, 22, 0, 0, 0}));
  const auto wrapped = wrap_png_in_ico(kPng);
  EXPECT_EQ(wrapped[14], kPng.size());
  EXPECT_TRUE(std::equal(kPng.begin(), kPng.end(), wrapped.begin() + 22));
}

}  // namespace
}  // namespace tavo::app::desktop
