// Handing the launch address to the desktop's opener.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "app/shell/launch_address.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::shell {
namespace {

using namespace std::chrono_literals;

TEST(OpenWith, RunsTheOpenerWithTheAddressAsItsOneArgument) {
  tavo::test::TempDir dir;
  const auto opener = dir.path() / "opener";
  const auto seen = dir.path() / "seen";
  {
    std::ofstream script(opener);
    // Every argument on a line of its own: a shell string would have split or run the URL.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << seen.string() << ".tmp\nmv "
           << seen.string() << ".tmp " << seen.string() << "\n";
  }
  ::chmod(opener.c_str(), 0700);
  const std::string url = "http://127.0.0.1:4000/#code=abc; echo no&y=$(id) z";
  ASSERT_TRUE(open_with(opener.string(), url));
  for (int i = 0; i < 500 && !std::filesystem::exists(seen); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(seen);
  const std::string got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(got, url + "\n");
}

TEST(OpenWith, AnOpenerThatCannotStartIsAnError) {
  const auto r = open_with("/nonexistent/opener", "http://127.0.0.1:1/");
  ASSERT_FALSE(r);
  EXPECT_EQ(error_code(r.error()), "SHELL_OPEN");
}

}  // namespace
}  // namespace tavo::app::shell
