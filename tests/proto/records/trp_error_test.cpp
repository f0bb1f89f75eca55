#include "proto/records/trp_error.hpp"

#include <gtest/gtest.h>

namespace tavo::proto::records {
namespace {

TEST(TrpError, DisplaysTheKindsPrefixThenTheDetail) {
  struct Case {
    TrpError error;
    std::string_view text;
  };
  const Case cases[] = {
      {TrpError::invalid_wire_packet("invalid video frame header"),
       "invalid TRP wire packet: invalid video frame header"},
      {TrpError::protocol("hello expected"), "TRP protocol error: hello expected"},
      {TrpError::unauthorized("pin mismatch"), "unauthorized or invalid security PIN: pin mismatch"},
      {TrpError::invalid_wire_packet(""), "invalid TRP wire packet: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
  }
  const auto e = TrpError::protocol("x");
  EXPECT_EQ(e.kind(), TrpError::Kind::Protocol);
  EXPECT_EQ(e.detail(), "x");
}

}  // namespace
}  // namespace tavo::proto::records
