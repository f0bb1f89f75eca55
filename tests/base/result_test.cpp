#include "base/result.hpp"

#include <gtest/gtest.h>

namespace tavo {
namespace {

TEST(ErrorCode, TakesOnlyAnUpperCaseCodeBeforeTheColon) {
  struct Case {
    std::string_view text, code;
  };
  const Case cases[] = {
      {"E2EE_REQUIRED: no plaintext", "E2EE_REQUIRED"},
      {"SESSION_LOST:", "SESSION_LOST"},
      {"invalid_pin_or_token: wrong", ""},
      {"plain text", ""},
      {": empty code", ""},
      {"Mixed_Case: x", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_code(c.text), c.code);
  }
}

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("INVALID_ARGUMENT", "not positive");
  return v;
}

Result<int> doubled(int v) {
  TRY(int x, parse_positive(v));
  return 2 * x;
}

TEST(Try, PropagatesTheFirstError) {
  EXPECT_EQ(doubled(4).value(), 8);
  EXPECT_EQ(doubled(-1).error(), "INVALID_ARGUMENT: not positive");
}

}  // namespace
}  // namespace tavo
