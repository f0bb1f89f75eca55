// Handing the launch address to the desktop's opener, through the launch page.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "app/shell/launch_address.hpp"
#include "base/utf8.hpp"
#include "support/child_process.hpp"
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

// The page carries the address and nothing can break out of where it stands: an address
// is the shell's own, but the page must hold whatever it is given as text.
TEST(LaunchPage, SendsTheBrowserOnWithoutScriptAndHoldsTheAddressAsText) {
  const std::string plain = "http://127.0.0.1:4000/#code=00ff";
  const std::string html = launch_page_html(plain);
  EXPECT_NE(html.find(R"(<meta http-equiv="refresh" content="0;url=)" + plain + "\">"), std::string::npos) << html;
  EXPECT_NE(html.find("<a href=\"" + plain + "\">"), std::string::npos) << html;
  EXPECT_EQ(html.find("<script"), std::string::npos);
  const std::string hostile = launch_page_html("http://x/\"><script>alert(1)</script>'&");
  EXPECT_EQ(hostile.find("<script"), std::string::npos) << hostile;
  EXPECT_NE(hostile.find("&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&#39;&amp;"), std::string::npos) << hostile;
}

TEST(LaunchPage, IsWrittenForItsUserAloneAndRemovedAtTheEnd) {
  tavo::test::TempDir dir;
  auto page = write_launch_page(dir.path(), "http://127.0.0.1:4000/#code=01");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, dir.path() / "launch.html");
  // A second address replaces the first.
  ASSERT_TRUE(write_launch_page(dir.path(), "http://127.0.0.1:4000/#code=02"));
  struct stat st{};
  ASSERT_EQ(::stat(page->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(*page);
  const std::string html{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(html.find("#code=02"), std::string::npos);
  EXPECT_EQ(html.find("#code=01"), std::string::npos);
  remove_launch_page(dir.path());
  EXPECT_FALSE(std::filesystem::exists(*page));
  EXPECT_EQ(dir.names().size(), 0u);  // no temporary file left behind either
}

TEST(NewAddressCommand, NamesTheProgramAndTheChosenDataDirectory) {
  struct Case {
    std::optional<std::string_view> program, data_dir;
    std::string_view command;
  };
  const Case kCases[] = {
      {"/home/ana/tavo/build/rel/src/tavo-remote", std::nullopt, "/home/ana/tavo/build/rel/src/tavo-remote"},
      {"/opt/t/tavo-remote", "/tmp/tavo-a1", "TAVO_REMOTE_DATA_DIR=/tmp/tavo-a1 /opt/t/tavo-remote"},
      {"/home/ana/my tavo/tavo-remote", std::nullopt, "'/home/ana/my tavo/tavo-remote'"},
      {"/opt/t/tavo-remote", "/tmp/it's", "TAVO_REMOTE_DATA_DIR='/tmp/it'\\''s' /opt/t/tavo-remote"},
      {"/opt/t/tavo-remote", "/tmp/$(id)", "TAVO_REMOTE_DATA_DIR='/tmp/$(id)' /opt/t/tavo-remote"},
      {"/opt/~t/tavo-remote", std::nullopt, "'/opt/~t/tavo-remote'"},
      // Bytes that are not UTF-8 and control characters are written as octal escapes.
      {"/opt/t/tavo-remote", "/tmp/caf\xe9", "TAVO_REMOTE_DATA_DIR='/tmp/caf'\"$(printf '\\351')\" /opt/t/tavo-remote"},
      {"/opt/\x1b[0m\xc2\x85t/tavo-remote", std::nullopt,
       "'/opt/'\"$(printf '\\033')\"'[0m'\"$(printf '\\302\\205')\"'t/tavo-remote'"},
      {std::nullopt, std::nullopt, "tavo-remote"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    const auto path = [](std::optional<std::string_view> p) {
      return p ? std::optional<std::filesystem::path>(std::string(*p)) : std::nullopt;
    };
    EXPECT_EQ(new_address_command(path(c.program), path(c.data_dir)), c.command);
  }
}

// The shell is the reader of the command: it must start that very file with that very
// data directory, whatever bytes the two paths hold, in dash (/bin/sh here) and bash alike.
TEST(NewAddressCommand, AShellRunsThatProgramWithThatDataDirectory) {
  tavo::test::TempDir dir;
  struct Case {
    std::string_view folder, data_dir;
  };
  const Case kCases[] = {
      {"it's a $(echo x) `echo y` \\ \"z\" ;&|*?[a] $HOME", "data dir\t'"},
      // names that are not UTF-8: a Latin-1 letter, stray and cut-off sequences
      {"caf\xe9", "caf\xe9"},
      {"x\xff\xfe", "\x80-\xe2\x82x\xf0\x9f"},
      // control characters, C1 among them, and line feeds inside and at the end
      {"esc\x1b[31m\r\x7f", "\xc2\x85\xc2\x9b\x01"},
      {"a\nb", "data\n"},
      {"it's\xe9'\n\xe9", "\xe9\n"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\xe9\xc3\xa9"},
  };
  for (const auto& c : kCases) {
    const auto folder = dir.path() / std::string(c.folder);
    std::filesystem::create_directory(folder);
    const auto program = folder / "tavo remote";
    {
      std::ofstream script(program);
      script << "#!/bin/sh\nprintf '%s\\n%s\\n' \"$0\" \"$TAVO_REMOTE_DATA_DIR\"\n";
    }
    ::chmod(program.c_str(), 0700);
    const auto data = folder / std::string(c.data_dir);
    const std::string command = new_address_command(program, data);
    EXPECT_TRUE(is_valid_utf8(command)) << command;
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
      SCOPED_TRACE(std::string(shell) + " " + ::testing::PrintToString(command));
      const auto out = tavo::test::run_program({shell, "-c", command}, 10s);
      ASSERT_TRUE(out);
      EXPECT_EQ(out->exit_code, 0);
      EXPECT_EQ(out->out, program.string() + "\n" + data.string() + "\n");
    }
  }
}

}  // namespace
}  // namespace tavo::app::shell
