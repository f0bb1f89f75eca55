// The README lists the commands whose body this build lacks; the list is kept equal to
// the dispatcher's so that it cannot drift.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/commands/body_registry.hpp"
#include "app/commands/dispatcher.hpp"
#include "support/child_process.hpp"

namespace tavo::app::commands {
namespace {

constexpr std::string_view kBegin = "<!-- not-built:begin -->";
constexpr std::string_view kEnd = "<!-- not-built:end -->";

// The block as the README writes it: the names in backticks, comma-separated, wrapped
// at 92 columns.
std::string expected_block() {
  std::string out, line;
  const auto names = not_built_commands();
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string word = "`" + std::string(names[i]) + "`" + (i + 1 < names.size() ? "," : "");
    if (!line.empty() && line.size() + 1 + word.size() > 92) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) out += line + "\n";
  return out;
}

TEST(ReadmeNotBuilt, ListsExactlyTheCommandsWithoutABody) {
  std::ifstream in(test::source_dir() + "/README.md", std::ios::binary);
  ASSERT_TRUE(in) << "README.md not found";
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto begin = text.find(kBegin);
  const auto end = text.find(kEnd);
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  const std::string block = text.substr(begin + kBegin.size() + 1, end - begin - kBegin.size() - 1);
  EXPECT_EQ(block, expected_block()) << "the README block should read:\n" << expected_block();
}

}  // namespace
}  // namespace tavo::app::commands
