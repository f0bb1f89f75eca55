// One running program per data directory: the instance lock and the hand-over of a
// second start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/startup/single_instance.hpp"
#include "app/startup/wake_request.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::startup::single_instance_tests {
namespace {

namespace fs = std::filesystem;

bool holds(const Result<std::variant<InstanceLock, HeldElsewhere>>& r) {
  return r && std::holds_alternative<InstanceLock>(*r);
}
bool held_elsewhere(const Result<std::variant<InstanceLock, HeldElsewhere>>& r) {
  return r && std::holds_alternative<HeldElsewhere>(*r);
}

TEST(InstanceLock, OneHolderAtATimeUntilItIsDropped) {
  test::TempDir dir("tavo-instance");
  {
    auto first = acquire_instance_lock(dir.path());
    ASSERT_TRUE(holds(first)) << (first ? "held elsewhere" : first.error());
    // Each open is its own holder, as a second process would be.
    EXPECT_TRUE(held_elsewhere(acquire_instance_lock(dir.path())));
    EXPECT_TRUE(held_elsewhere(acquire_instance_lock(dir.path())));
    struct stat st{};
    ASSERT_EQ(::stat((dir / "instance.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_TRUE(holds(acquire_instance_lock(dir.path())));
}

TEST(InstanceLock, NarrowsALooseFileItFinds) {
  test::TempDir dir("tavo-instance");
  std::ofstream(dir / "instance.lock") << "";
  ASSERT_EQ(::chmod((dir / "instance.lock").c_str(), 0666), 0);
  ASSERT_TRUE(holds(acquire_instance_lock(dir.path())));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "instance.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(InstanceLock, RefusesWhatIsNotItsOwnRegularFile) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"link to a file", [](const fs::path& d) {
         std::ofstream(d / "target") << "";
         fs::create_symlink(d / "target", d / "instance.lock");
       }},
      {"dangling link", [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "instance.lock"); }},
      {"directory", [](const fs::path& d) { fs::create_directory(d / "instance.lock"); }},
      {"fifo", [](const fs::path& d) { ::mkfifo((d / "instance.lock").c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("tavo-instance");
    c.plant(dir.path());
    const auto r = acquire_instance_lock(dir.path());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("INSTANCE_LOCK: ")) << r.error();
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
  }
}

TEST(InstanceLock, HandsTheLinkAndPackagesOverThroughTheWakeFiles) {
  test::TempDir dir("tavo-instance");
  std::ofstream(dir / "a.apk") << "PK";
  auto link = proto::url::RemoteAppLaunchUri::parse("tavoremote://launch?host=h9&target=t1&pkg=com.example.app&standalone=0");
  ASSERT_TRUE(link);
  const auto said = hand_over_to_running_instance(dir.path(), {.launch = link, .packages = {(dir / "a.apk").string()}});
  ASSERT_TRUE(said) << said.error();
  EXPECT_EQ(*said, "TaVo Remote is already running (data directory " + dir.path().string() +
                       "); it opens the launch link and 1 package file. Its page has a fresh address:");
  const auto request = consume_wake_request(dir.path());
  ASSERT_TRUE(request);
  EXPECT_EQ(request->launch, link);
  EXPECT_EQ(request->qr_login, std::nullopt);
  EXPECT_EQ(request->packages, std::vector<std::string>{(dir / "a.apk").string()});
  for (std::string_view name : {"wake.signal", "wake_args.json"}) EXPECT_FALSE(fs::exists(dir / name)) << name;

  const std::string qr = "tavoremote://qrlogin?id=q1&dev=desk-1";
  const auto said_qr = hand_over_to_running_instance(dir.path(), {.qr_login = qr});
  ASSERT_TRUE(said_qr) << said_qr.error();
  EXPECT_EQ(*said_qr, "TaVo Remote is already running (data directory " + dir.path().string() +
                          "); it opens the sign-in link. Its page has a fresh address:");
  EXPECT_EQ(consume_wake_request(dir.path()), (WakeRequest{.qr_login = qr}));
}

// What a second start says, for a person who only wants the page back: no counts of
// nothing, and each thing it hands over named once.
TEST(InstanceLock, TheSecondStartSaysWhatAPersonNeeds) {
  test::TempDir dir("tavo-instance");
  const std::string head = "TaVo Remote is already running (data directory " + dir.path().string() + ")";
  const std::string tail = ". Its page has a fresh address:";
  auto link = proto::url::RemoteAppLaunchUri::parse("tavoremote://launch?host=h9&target=t1&pkg=com.example.app&standalone=0");
  ASSERT_TRUE(link);
  const std::vector<std::string> two = {"a.apk", "b.apk"};
  const struct {
    WakeRequest request;
    std::string middle;
  } cases[] = {
      {{}, ""},
      {{.packages = two}, "; it opens 2 package files"},
      {{.launch = link, .qr_login = "tavoremote://qrlogin?id=q1", .packages = two},
       "; it opens the launch link, the sign-in link and 2 package files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.middle);
    const auto said = hand_over_to_running_instance(dir.path(), c.request);
    ASSERT_TRUE(said) << said.error();
    EXPECT_EQ(*said, head + c.middle + tail);
    (void)consume_wake_request(dir.path());
  }
}

}  // namespace
}  // namespace tavo::app::startup::single_instance_tests
