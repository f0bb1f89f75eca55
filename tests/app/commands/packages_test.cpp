// Package preview and install against real peers: packages built by aapt, their preview
// checked against `sha256sum`, the archive's own icon entry (read by python3's zipfile)
// and what the inspection reads; installs on the state's own local host (a mobile host,
// which refuses to install) and on our host server over a backend that records what it
// got: the staged file's `sha256sum`, the chunks it read, the host's answer.

#include "app/commands/packages.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "apk/fixtures.hpp"
#include "app/commands/answers.hpp"
#include "app/commands/body_registry.hpp"
#include "live_shell.hpp"
#include "proto/messages/event.hpp"
#include "remote/client/file_upload.hpp"
#include "remote/ws/base64.hpp"
#include "support/peer_program.hpp"
#include "transfer_host_fixture.hpp"

namespace tavo::app::commands {
namespace {

namespace fs = std::filesystem;
namespace pm = proto::messages;
using test::sha256sum_of;

constexpr std::string_view kMobileRefusal = "CAPABILITY_UNSUPPORTED: installing packages is unavailable on this mobile host";

std::vector<std::string> keys_of(const boost::json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

class PackageCommands : public test::TransferHostFixture {
 protected:
  void SetUp() override {
    TransferHostFixture::SetUp();
    aapt_ = test::find_program("aapt");
    python_ = test::find_program("python3");
  }
  bool have_aapt() const { return !aapt_.empty() && !python_.empty() && fs::exists(apk::apk_test::kFrameworkRes); }

  // A package built by aapt from `manifest_body` (inside <manifest package=...>), with a
  // launcher icon when `icon`.
  fs::path aapt_package(const fs::path& at, bool icon) {
    const fs::path src = dir_.path() / ("src-" + at.filename().string());
    std::string app = R"(<application android:label="@string/app_name")";
    if (icon) app += R"( android:icon="@mipmap/ic_launcher")";
    app += R"(><activity android:name=".Main" android:screenOrientation="landscape"><intent-filter>)"
           R"(<action android:name="android.intent.action.MAIN"/><category android:name="android.intent.category.LAUNCHER"/>)"
           R"(</intent-filter></activity></application>)";
    test::put_file(src / "AndroidManifest.xml",
                   R"(<manifest xmlns:android="http://schemas.android.com/apk/res/android" package="com.example.preview" )"
                   R"(android:versionCode="7" android:versionName="3.1.4">)" + app + "</manifest>");
    test::put_file(src / "res/values/strings.xml",
                   R"(<resources><string name="app_name">Preview App</string></resources>)");
    if (icon) {
      const auto png = apk::apk_test::tiny_png(2, 2, 10, 200, 30);
      apk::apk_test::write_file(src / "res/mipmap-mdpi/ic_launcher.png", png);
    }
    fs::create_directories(at.parent_path());
    apk::apk_test::run_peer({aapt_, "package", "-f", "-M", (src / "AndroidManifest.xml").string(), "-S",
                             (src / "res").string(), "-I", std::string(apk::apk_test::kFrameworkRes), "-F",
                             at.string()});
    return at;
  }
  // The bytes of the archive entry whose name ends with `suffix`, as python3 reads them.
  std::string entry_ending(const fs::path& apk, std::string_view suffix) {
    return apk::apk_test::run_peer(
        {python_, "-c",
         "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
         "sys.stdout.buffer.write(z.read([n for n in z.namelist() if n.endswith(sys.argv[2])][0]))",
         apk.string(), std::string(suffix)});
  }
  fs::path file_of(std::string_view name, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + size) % 253);
    const fs::path p = dir_.path() / "files" / name;
    test::put_file(p, bytes);
    return p;
  }
  std::string install(const std::string& host, const fs::path& package, bool auto_launch) {
    boost::json::object args{{"hostId", host},
                             {"targetId", "display-0"},
                             {"packagePath", package.string()},
                             {"autoLaunch", auto_launch}};
    return call("install_local_package_to_remote", boost::json::serialize(args));
  }

  std::string aapt_;
  std::string python_;
};

TEST_F(PackageCommands, ThePreviewOfAnAaptPackageThroughTheShell) {
  if (!have_aapt()) GTEST_SKIP() << "aapt, android-framework-res or python3 not installed (scripts/setup)";
  // Surrounding spaces are part of the name: the preview's path is the argument as sent.
  const fs::path apk = aapt_package(dir_.path() / "pkgs" / " with icon.apk ", true);
  const fs::path bare = aapt_package(dir_.path() / "pkgs" / "bare.apk", false);
  connect_host();
  test::LiveShell shell(rt_->executor(), std::make_shared<const CommandDispatcher>(handles_, built_sync_bodies(),
                                                                                    built_async_bodies()));
  const auto r = shell.invoke("inspect_local_package", boost::json::serialize(boost::json::object{{"path", apk.string()}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto o = boost::json::parse(r.body).as_object();
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"path", "file_name", "size_bytes", "sha256", "is_split_bundle",
                                                  "split_count", "package_name", "app_label", "version_name",
                                                  "native_abis", "arm64_compatible", "is_game",
                                                  "recommended_orientation", "icon_data_url"}));
  EXPECT_EQ(o.at("path").as_string(), apk.string());
  EXPECT_EQ(o.at("file_name").as_string(), " with icon.apk ");
  EXPECT_EQ(o.at("size_bytes").to_number<std::uint64_t>(), fs::file_size(apk));
  EXPECT_EQ(o.at("sha256").as_string(), sha256sum_of(apk));
  EXPECT_EQ(o.at("is_split_bundle"), false);
  EXPECT_EQ(o.at("split_count"), 1);
  EXPECT_EQ(o.at("package_name"), "com.example.preview");
  EXPECT_EQ(o.at("app_label"), "Preview App");
  EXPECT_EQ(o.at("version_name"), "3.1.4");
  EXPECT_TRUE(o.at("native_abis").as_array().empty());
  EXPECT_EQ(o.at("recommended_orientation"), "landscape");
  // The icon is the archive's own entry, as the data URL the page shows.
  EXPECT_EQ(o.at("icon_data_url").as_string(),
            "data:image/png;base64," + remote::ws::base64_encode(entry_ending(apk, "ic_launcher.png")));

  const auto b = shell.invoke("inspect_local_package", boost::json::serialize(boost::json::object{{"path", bare.string()}}));
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_TRUE(boost::json::parse(b.body).at("icon_data_url").is_null()) << b.body;

  // What the reader says of a path that is no package reaches the page unchanged.
  const fs::path text = dir_.path() / "notes.txt";
  test::put_file(text, "not a zip");
  const std::pair<fs::path, std::string> kRefused[] = {
      {dir_.path() / "missing.apk", "unable to read package file: No such file or directory"},
      {text, "invalid ZIP/APK archive: "},
  };
  for (const auto& [path, error] : kRefused) {
    const auto e = shell.invoke("inspect_local_package", boost::json::serialize(boost::json::object{{"path", path.string()}}));
    EXPECT_EQ(e.status, 400);
    EXPECT_TRUE(e.body.starts_with(error)) << e.body;
  }
}

TEST(PackagePreview, TheIconNeedsBothItsBytesAndItsType) {
  apk::InspectedPackage p;
  p.icon_bytes = std::vector<std::uint8_t>{1, 2, 3};
  EXPECT_EQ(local_package_preview(" p ", p).icon_data_url, std::nullopt);
  p.icon_mime = "image/webp";
  EXPECT_EQ(local_package_preview(" p ", p).icon_data_url, "data:image/webp;base64,AQID");
  p.icon_bytes.reset();
  EXPECT_EQ(local_package_preview(" p ", p).icon_data_url, std::nullopt);
  const auto written = boost::json::serialize(record_value(local_package_preview(" p ", p)));
  EXPECT_TRUE(written.starts_with(R"({"path":" p ",)")) << written;
  EXPECT_TRUE(written.ends_with(R"("icon_data_url":null})")) << written;
}

TEST_F(PackageCommands, AnAaptPackageInstalledOnOurHostIsTheFileItGot) {
  if (!have_aapt()) GTEST_SKIP() << "aapt, android-framework-res or python3 not installed (scripts/setup)";
  const fs::path apk = aapt_package(dir_.path() / "pkgs" / "game.apk", true);
  connect_server();
  EXPECT_EQ(install(kServer, apk, true),
            R"({"package_name":"com.example.installed","detail":"installed by the test host","instant_dedup_hit":false})");
  EXPECT_EQ(server_backend_->installs(), std::vector<std::string>{"display-0 " + sha256sum_of(apk) + " auto"});
  const auto init = boost::json::parse(server_->params_of("upload_package_init").at(0)).as_object();
  EXPECT_EQ(init.at("file_name"), "game.apk");
  EXPECT_EQ(init.at("total_bytes").to_number<std::uint64_t>(), fs::file_size(apk));
  EXPECT_TRUE(init.at("transfer_kind").is_null());
  EXPECT_TRUE(init.at("dest_dir").is_null());
  EXPECT_EQ(init.at("auto_launch"), true);

  // The same content again: the host holds it, no chunk goes.
  const std::size_t chunks = server_chunks().size();
  EXPECT_EQ(install(kServer, apk, false),
            R"({"package_name":"com.example.installed","detail":"installed by the test host","instant_dedup_hit":true})");
  EXPECT_EQ(server_chunks().size(), chunks);
  EXPECT_EQ(server_backend_->installs().back(), "display-0 " + sha256sum_of(apk) + " manual");
}

TEST_F(PackageCommands, ChunksAreWholePiecesAtTheirOffsets) {
  connect_server();
  struct Case {
    std::size_t size;
    std::vector<std::string> chunks;
  };
  // The first two leave before any answer, so at the least; the third ends each file.
  constexpr std::size_t kChunk = remote::client::kUploadLeastChunkBytes;
  const auto piece = [](std::size_t at, std::size_t n) { return std::to_string(at) + "+" + std::to_string(n); };
  const Case kCases[] = {
      {kChunk, {piece(0, kChunk)}},
      {kChunk + 1, {piece(0, kChunk), piece(kChunk, 1)}},
      {0, {}},
      {2 * kChunk + 7'000, {piece(0, kChunk), piece(kChunk, kChunk), piece(2 * kChunk, 7'000)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    const fs::path f = file_of("p" + std::to_string(c.size) + ".apk", c.size);
    const std::size_t before = server_chunks().size();
    const std::size_t commits = server_->params_of("upload_package_commit").size();
    EXPECT_EQ(install(kServer, f, false),
              R"({"package_name":"com.example.installed","detail":"installed by the test host","instant_dedup_hit":false})");
    const auto all = server_chunks();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.chunks);
    EXPECT_EQ(server_->params_of("upload_package_commit").size(), commits + 1);
    EXPECT_EQ(server_backend_->installs().back(), "display-0 " + sha256sum_of(f) + " manual");
  }
}

TEST_F(PackageCommands, TheCommitStatusDecides) {
  connect_server();
  const fs::path f = file_of("status.apk", 10);
  auto commit_answers = [&](std::string status, std::optional<std::string> package) {
    server_->answer("upload_package_commit",
                    pm::evt::InstallStatus{"u", "display-0", std::move(package), std::move(status), "host says so"});
  };
  commit_answers("user_confirm_required", "com.example.confirm");
  EXPECT_EQ(install(kServer, f, true),
            R"({"package_name":"com.example.confirm","detail":"host says so","instant_dedup_hit":false})");
  for (const char* status : {"failed", "pending", ""}) {
    commit_answers(status, std::nullopt);
    EXPECT_EQ(install(kServer, f, true), "ERR host says so") << status;
  }
  server_->answer("upload_package_commit", pm::evt::ActionOk{});
  const std::string other = install(kServer, f, true);
  EXPECT_TRUE(other.starts_with("ERR unexpected commit reply: ")) << other;
}

TEST_F(PackageCommands, TheMobileHostRefusesAndFailuresBeforeTheHostAreTheirOwn) {
  const fs::path f = file_of("local.apk", 1000);
  connect_host();
  EXPECT_EQ(install(kHost, f, true), "ERR " + std::string(kMobileRefusal));
  EXPECT_EQ(host_->params_of("upload_package_commit").size(), 1U);
  const fs::path gone = dir_.path() / "gone.apk";
  EXPECT_EQ(install(kHost, gone, true), "ERR unable to stat " + gone.string() + ": No such file or directory");
  EXPECT_EQ(install("nobody", f, true), "ERR host 'nobody' is not connected");
  EXPECT_EQ(call("install_local_package_to_remote", R"({"hostId":"h","targetId":"t","packagePath":"p"})"),
            "ERR invalid args `autoLaunch` for command `install_local_package_to_remote`: command "
            "install_local_package_to_remote missing required key autoLaunch");

  test::LiveShell shell(rt_->executor(), std::make_shared<const CommandDispatcher>(handles_, built_sync_bodies(),
                                                                                    built_async_bodies()));
  const auto r = shell.invoke("install_local_package_to_remote",
                              boost::json::serialize(boost::json::object{{"hostId", kHost},
                                                                         {"targetId", "display-0"},
                                                                         {"packagePath", f.string()},
                                                                         {"autoLaunch", false}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, kMobileRefusal);
}

}  // namespace
}  // namespace tavo::app::commands
