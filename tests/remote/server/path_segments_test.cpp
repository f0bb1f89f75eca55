#include "remote/server/path_segments.hpp"

#include <gtest/gtest.h>

namespace tavo::remote::server {
namespace {

constexpr std::string_view kNul = "INVALID_PATH: NUL byte in path segment is forbidden";
constexpr std::string_view kDots = "PATH_TRAVERSAL_FORBIDDEN: path traversal ('..') is forbidden";
constexpr std::string_view kColon =
    "INVALID_PATH: ':' in path segment (NTFS ADS / drive escape) is forbidden";

struct SplitCase {
  std::string_view input;
  bool windows;
  std::vector<std::string> segments;
  std::string_view error;  // empty: success
};

TEST(PathSegments, SplitsAndRefusesHostileSegments) {
  using namespace std::string_view_literals;
  const SplitCase cases[] = {
      {"a//b/./c/", false, {"a", "b", "c"}, ""},
      {"./", false, {}, ""},
      {"", false, {}, ""},
      {"\\a\\b", false, {"a", "b"}, ""},
      {"...", false, {"..."}, ""},
      {"~/$x/a b", false, {"~", "$x", "a b"}, ""},
      {"a/../b", false, {}, kDots},
      {"..\\x", false, {}, kDots},
      {"a/..", false, {}, kDots},
      {"a:b", false, {}, kColon},
      {"C:\\x", false, {}, kColon},
      {"a/:/..", false, {}, kColon},  // the first bad piece decides
      {"a\0b"sv, false, {}, kNul},
      // The Windows form: a leading drive becomes an upper-case segment.
      {"c:", true, {"C:"}, ""},
      {"/d:\\a", true, {"D:", "a"}, ""},
      {"C:/Users//x", true, {"C:", "Users", "x"}, ""},
      {"/C:", true, {"C:"}, ""},
      {"C:..\\x", true, {}, kColon},
      {"C:x", true, {}, kColon},
      {"C:\\..\\x", true, {}, kDots},
      {"C:\\a\0"sv, true, {}, kNul},
      {"", true, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input) + (c.windows ? " (windows)" : ""));
    auto got = c.windows ? split_win_drive_or_validated_segments(c.input) : split_validated_segments(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.segments);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(PathSegments, KeysFoldDrivesAndDotsAndCompareByComponent) {
  struct KeyCase {
    std::string_view path;
    bool lower;
    std::string_view key;
    std::size_t depth;
  };
  constexpr KeyCase kKeys[] = {
      {"C:\\Users\\Bob", false, "c:/users/bob", 2},
      {"/Users/Bob/../x", false, "/Users/x", 2},
      {"/Users/Bob/../x", true, "/users/x", 2},
      {"a/b", false, "a/b", 2},
      {"/", false, "/", 0},
      {"\\\\?\\C:\\x", false, "c:/x", 1},
      {"//?/D:", false, "d:", 0},
      {"/C:/a/./b/", false, "c:/a/b", 2},
      {"/../..", false, "/", 0},
      {"", false, "", 0},
  };
  for (const auto& k : kKeys) {
    SCOPED_TRACE(k.path);
    const PathKey got = normalize_host_path_key_and_depth(k.path, k.lower);
    EXPECT_EQ(got.key, k.key);
    EXPECT_EQ(got.depth, k.depth);
  }

  struct Within {
    std::string_view k, root;
    bool within;
  };
  constexpr Within kWithin[] = {
      {"/a/bc", "/a/b", false}, {"/a/b", "/a/b", true}, {"/a/b/c", "/a/b", true},
      {"/a/b", "/", true},      {"c:/x", "c:", true},   {"c:x", "c:", false},
      {"a", "", false},         {"", "", false},        {"rel", "/", false},
  };
  for (const auto& w : kWithin) {
    SCOPED_TRACE(std::string(w.k) + " within " + std::string(w.root));
    EXPECT_EQ(key_within(w.k, w.root), w.within);
  }
}

TEST(PathSegments, RecognisesTemporaryFolderPrefixes) {
  struct Case {
    std::string_view path;
    bool temp;
  };
  constexpr Case kCases[] = {
      {"@TEMP/x", true},     {"/@tmp", true},        {"$TMPDIR", true},     {"${env:temp}/a", true},
      {"$ENV:TMP\\x", true}, {"%Tmp%", true},        {"%TEMP%\\a", true},   {"%TMPDIR%", false},
      {"${TMP}x", false},    {"@temporary", false},  {"$TEMPX", false},     {"${TMP", false},
      {"%TMP", false},       {"~", false},           {"//@tmp", false},     {"@home", false},
      {"$env:", false},      {"%TMP%x", false},      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_temp_virtual_or_env_prefix(c.path), c.temp);
  }
}

}  // namespace
}  // namespace tavo::remote::server
