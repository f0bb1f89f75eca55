#pragma once
// A table of input texts with the outcome each must read to: the record, or one error
// text exactly.

#include <gtest/gtest.h>

#include <span>
#include <string>

namespace tavo::proto::cloud::test {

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

}  // namespace tavo::proto::cloud::test
