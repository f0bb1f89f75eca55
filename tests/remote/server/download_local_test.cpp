#include "remote/server/download_local.hpp"

#include <gtest/gtest.h>

#include "remote/server/path_fixture.hpp"

namespace tavo::remote::server {
namespace {

TEST(DownloadLocal, JoinsRelativePathsUnderTheRoot) {
  auto ok = resolve_sandbox_subpath("/r", " a / ./b\\c ");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->host_path, std::filesystem::path("/r/a/b/c"));
  EXPECT_EQ(ok->current_path, "/a/b/c");
  EXPECT_EQ(ok->parent_path, "/a/b");
  auto empty = resolve_sandbox_subpath("/r", "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->host_path, std::filesystem::path("/r"));
  EXPECT_EQ(empty->current_path, "/");
  EXPECT_FALSE(empty->parent_path.has_value());
  for (std::string_view bad : {" .. ", "a/../b", "..\\x"}) {
    auto r = resolve_sandbox_subpath("/r", bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "path traversal is not allowed");
  }
}

TEST(DownloadLocal, SanitisesFileNames) {
  struct Case {
    std::string_view in, out;
  };
  constexpr Case kCases[] = {
      {"dir/My Report (1).pdf", "My Report _1_.pdf"},
      {"  .hidden  ", "hidden"},
      {"...", "shared-file.bin"},
      {"", "shared-file.bin"},
      {"/", "shared-file.bin"},
      {"a/..", "shared-file.bin"},
      {"报告 2024.docx", "报告 2024.docx"},
      {"Résumé–final.txt", "Résumé_final.txt"},
      {"x\xFF.bin", "shared-file.bin"},
      {"a:b*c?.txt", "a_b_c_.txt"},
      {"tab\tname", "tab_name"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_agent_file_name(c.in), c.out);
  }
}

TEST(DownloadLocal, ListsFoldersFirstByLowerCasedName) {
  tavo::test::TempDir dir("tavo-list");
  for (auto d : {"B", "a", "Ärger"}) std::filesystem::create_directories(dir / d);
  for (auto f : {"C", "b", ".hidden", "äpfel"}) test::put_file(dir / f, "x");
  std::filesystem::create_directory_symlink(dir / "a", dir / "link");
  auto listed = list_local_dir_entries(dir.path(), "/docs");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "B", "Ärger", ".hidden", "b", "C", "link", "äpfel"}));
  EXPECT_EQ((*listed)[0].path, "/docs/a");
  auto root = list_local_dir_entries(dir.path(), "/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ((*root)[0].path, "/a");
  auto missing = list_local_dir_entries(dir / "nope", "/");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("unable to read directory: ")) << missing.error();
}

}  // namespace
}  // namespace tavo::remote::server
