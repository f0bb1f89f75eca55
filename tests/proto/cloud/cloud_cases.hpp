#pragma once
// A table of input texts with the outcome each must read to: the record, or one error
// text exactly.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "json/value_tree.hpp"
#include "proto/cloud/read_cloud.hpp"

namespace tavo::proto::cloud::cases {

struct Case {
  std::string text;
  std::string error;  // empty: reads
};

template <class Read>
void expect_cases(std::span<const Case> cases, Read&& read) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

/// The held-back entry point: the text buffered as a value tree first.
template <class T>
Result<T> read_held(std::string_view text) {
  json::TextCursor cur(text);
  json::ValueTree tree;
  if (!json::read_value_tree(cur, tree) || !cur.finish()) return fail(cur.error().text());
  return read_cloud_held<T>(tree.root());
}

}  // namespace tavo::proto::cloud::cases
