// The program as a user starts it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tavo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string program() { return test::binary_dir() + "/src/tavo-remote"; }

TEST(Program, PrintsItsVersion) {
  test::ChildProcess child({program(), "--version"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.read_line(20s), "0.1.8.0065");
  auto status = child.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(Program, PrintsItsArgumentsOnHelp) {
  const auto run = test::run_program({program(), "--help"}, 20s);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0);
  for (std::string_view arg : {"--launch-uri", "--crash-dialog", "--loginwindow-agent",
                               "--ota-relaunch", "--version", "--help", "--mcp"}) {
    EXPECT_NE(run->out.find(arg), std::string::npos) << arg;
  }
  // How to reach the page: the line the start prints, and how to get a fresh one.
  EXPECT_NE(run->out.find("  Open http://127.0.0.1:PORT/#code=...\n"), std::string::npos) << run->out;
  EXPECT_NE(run->out.find("open that address in a\nbrowser"), std::string::npos) << run->out;
  EXPECT_NE(run->out.find("it prints a fresh address"), std::string::npos) << run->out;
}

TEST(Program, RefusesADataDirectoryOthersCouldUse) {
  test::TempDir base("tavo-e2e-datadir");
  const fs::path shared = base / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const fs::path file = base / "file";
  std::ofstream(file) << "x";
  for (const fs::path& dir : {shared, file}) {
    SCOPED_TRACE(dir.string());
    const std::string err = (base / "stderr.txt").string();
    const auto run = test::run_program(
        {"/usr/bin/env", "TAVO_REMOTE_DATA_DIR=" + dir.string(), program()}, 20s, err);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 1);
    EXPECT_EQ(run->out, "");
    std::ifstream in(err);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(said.find("tavo-remote: DATA_DIR: "), std::string::npos) << said;
    EXPECT_NE(said.find(dir.string()), std::string::npos) << said;
  }
}

TEST(Program, CreatesItsPrivateDataDirectoryAndStopsCleanlyOnSignal) {
  const fs::path base = fs::temp_directory_path() / ("tavo-e2e-" + std::to_string(::getpid()));
  fs::remove_all(base);
  const fs::path dir = base / "nested" / "data";
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    test::ChildProcess child({program()}, {"TAVO_REMOTE_DATA_DIR=" + dir.string()});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.read_line(20s), "tavo-remote: data directory " + dir.string());
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    child.signal(sig);
    auto status = child.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }
  fs::remove_all(base);
}

TEST(Program, FallsBackToHomeConfigFolder) {
  const fs::path home = fs::temp_directory_path() / ("tavo-home-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  test::ChildProcess child({"/usr/bin/env", "-u", "TAVO_REMOTE_DATA_DIR", "HOME=" + home.string(),
                            program()});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.read_line(20s),
            "tavo-remote: data directory " + (home / ".config" / "tavo-remote").string());
  child.signal(SIGTERM);
  EXPECT_TRUE(child.wait(20s));
  fs::remove_all(home);
}

}  // namespace
}  // namespace tavo
