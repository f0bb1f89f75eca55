// What the program entry relies on: the context thread, the crash-dialog flags and the
// private data directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "app/base/crash_dialog_flags.hpp"
#include "app/shell/app_context.hpp"
#include "app/startup/private_data_dir.hpp"
#include "base/result.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::startup::entry_tests {
namespace {

namespace fs = std::filesystem;

TEST(ContextThread, BuildsOnANamedThreadWithAnEightMegabyteStack) {
  std::size_t stack = 0;
  std::string name;
  const auto context = shell::build_application_context_on_thread([&] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    return shell::ApplicationContext{.app_name = "tavo-remote", .version = "1"};
  });
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->app_name, "tavo-remote");
  EXPECT_GE(stack, shell::kContextThreadStackBytes);
  EXPECT_EQ(name, "tavo-context");
}

TEST(ContextThread, AFailingBuildIsReportedAsAPanic) {
  const auto context = shell::build_application_context_on_thread(
      []() -> shell::ApplicationContext { throw std::runtime_error("no assets"); });
  ASSERT_FALSE(context);
  EXPECT_EQ(error_code(context.error()), "CONTEXT_PANIC");
  EXPECT_NE(context.error().find("no assets"), std::string::npos);
}

// The flags are the process's own and are never cleared: they are set in a child, so the
// other tests of this program run in a normal run.
TEST(CrashDialogFlags, TheFirstFileStaysAndTheFlagsStaySet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_FALSE(is_crash_dialog_mode());
  EXPECT_EQ(explicit_crash_dialog_file(), std::nullopt);
  EXPECT_EXIT(
      {
        enter_crash_dialog_mode("/a.json");
        enter_crash_dialog_mode("/b.json");
        const bool ok = is_crash_dialog_mode() && allow_app_exit() && explicit_crash_dialog_file() == "/a.json";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(PrivateDataDir, CreatesOrNarrowsToOwnerOnly) {
  test::TempDir dir("tavo-datadir");
  const fs::path made = dir / "a" / "b";
  ASSERT_TRUE(prepare_private_data_dir(made));
  EXPECT_EQ(mode_of(made), 0700u);
  EXPECT_EQ(mode_of(dir / "a"), 0700u);

  const fs::path loose = dir / "loose";
  fs::create_directory(loose);
  ASSERT_EQ(::chmod(loose.c_str(), 0755), 0);
  ASSERT_TRUE(prepare_private_data_dir(loose));
  EXPECT_EQ(mode_of(loose), 0700u);
}

TEST(PrivateDataDir, RefusesWhatOthersCouldUse) {
  test::TempDir dir("tavo-datadir");
  const fs::path writable = dir / "shared";
  fs::create_directory(writable);
  const fs::path file = dir / "plain-file";
  std::ofstream(file) << "x";
  const fs::path foreign = dir / "foreign";
  fs::create_directory(foreign);
  struct Case {
    std::string_view name;
    fs::path path;
    mode_t mode;  // 0: left as is
    std::string_view says;
  };
  const Case cases[] = {
      {"group-writable", writable, 0770, "writable by group or others"},
      {"world-writable", writable, 0703, "writable by group or others"},
      {"a file", file, 0, "plain-file"},
      {"under a file", file / "sub", 0, "plain-file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode) ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    const auto r = prepare_private_data_dir(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_code(r.error()), "DATA_DIR");
    EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
    if (c.mode) EXPECT_EQ(mode_of(c.path), c.mode);  // refused, not repaired
  }
  // Giving a folder to another user takes the superuser.
  if (::geteuid() != 0) GTEST_SKIP() << "cannot make a folder of another user";
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  const auto r = prepare_private_data_dir(foreign);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("belongs to another user"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace tavo::app::startup::entry_tests
