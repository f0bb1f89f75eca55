#include "json/value_tree.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/read_record.hpp"

namespace tavo::json {
namespace {

// Strings long enough for every scanning width, with the byte that ends a plain run at
// each boundary of the 16-, 32- and 64-byte steps; read from the text and from a tree.
TEST(JsonStrings, LongStringsEndAndDecodeAtEveryStepBoundary) {
  for (std::size_t len : {15u, 16u, 17u, 127u, 128u, 129u, 200u}) {
    for (std::size_t at : {0u, 15u, 16u, 31u, 32u, 63u, 64u, 65u, 127u, 128u, 150u}) {
      if (at >= len) continue;
      SCOPED_TRACE(std::to_string(len) + " at " + std::to_string(at));
      std::string plain(len, 'x');
      EXPECT_EQ(read_json<std::string>('"' + plain + '"').value(), plain);
      std::string escaped = plain;
      escaped.replace(at, 1, "\\n");
      std::string decoded = plain;
      decoded[at] = '\n';
      EXPECT_EQ(read_json<std::string>('"' + escaped + '"').value(), decoded);
      std::string control = plain;
      control[at] = '\x1f';
      EXPECT_EQ(read_json<std::string>('"' + control + '"').error(),
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                    std::to_string(at + 2));
      std::string unterminated = '"' + plain;
      EXPECT_EQ(read_json<std::string>(unterminated).error(),
                "EOF while parsing a string at line 1 column " + std::to_string(len + 1));
      const std::string pair = "[\"" + escaped + "\",\"" + plain + "\"]";
      TextCursor cur(pair);
      ValueTree tree;
      ASSERT_TRUE(read_value_tree(cur, tree));
      EXPECT_EQ(tree.root().first().string(), decoded);
      EXPECT_EQ(tree.root().first().next().string(), plain);
    }
  }
}

TEST(ValueTree, KeepsMembersInTextOrderWithRepeatsAndCountsPerContainer) {
  TextCursor cur(R"({"b":[1,-2,1.5,[],{}],"a\u00e9":null,"b":true,"":"\"q\""})");
  ValueTree tree;
  ASSERT_TRUE(read_value_tree(cur, tree));
  ValueRef root = tree.root();
  ASSERT_EQ(root.kind(), ValueKind::object);
  EXPECT_EQ(root.count(), 4u);
  ValueRef key = root.first();
  EXPECT_EQ(key.string(), "b");
  ValueRef list = key.next();
  EXPECT_EQ(list.count(), 5u);
  EXPECT_EQ(list.first().next().number().i, -2);
  EXPECT_EQ(list.first().next().next().next().count(), 0u);
  key = list.next();
  EXPECT_EQ(key.string(), "a\xC3\xA9");
  EXPECT_TRUE(key.next().is_null());
  key = key.next().next();
  EXPECT_EQ(key.string(), "b");
  EXPECT_TRUE(key.next().boolean());
  key = key.next().next();
  EXPECT_EQ(key.string(), "");
  EXPECT_EQ(key.next().string(), "\"q\"");
  EXPECT_EQ(canonical_json(root), "{\"\":\"\\\"q\\\"\",\"a\xC3\xA9\":null,\"b\":true}");
}

// The depth is bounded by the budget alone: reading uses no stack per level.
TEST(ValueTree, ReadsNestingFarDeeperThanAStackWouldHold) {
  const std::size_t depth = 200'000;
  const std::string text = std::string(depth, '[') + std::string(depth, ']');
  TextCursor cur(text, ReadOptions{.depth_budget = static_cast<int>(depth) + 1});
  ValueTree tree;
  ASSERT_TRUE(read_value_tree(cur, tree));
  EXPECT_EQ(tree.root().count(), 1u);
  TextCursor limited(text, ReadOptions{.depth_budget = 128});
  ValueTree refused;
  EXPECT_FALSE(read_value_tree(limited, refused));
  EXPECT_EQ(limited.error().text(), "recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace tavo::json
