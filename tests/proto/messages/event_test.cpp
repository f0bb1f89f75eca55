#include "proto/messages/event.hpp"

#include <gtest/gtest.h>

namespace tavo::proto::messages {
namespace {

struct Case {
  TrpRpcMessage message;
  std::string_view plain;     // declared key order
  std::string_view numbered;  // sorted keys, with "req_id" 7
};

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {evt::Error{.code = "x", .message = "y"}, R"({"event":"error","data":{"code":"x","message":"y"}})",
       R"({"data":{"code":"x","message":"y"},"event":"error","req_id":7})"},
  };
  return kCases;
}

TEST(EventWriters, WriteEachVariantInBothForms) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(serialize_rpc_reply(c.message, std::nullopt).value(), c.plain);
    EXPECT_EQ(serialize_rpc_reply(c.message, 7).value(), c.numbered);
  }
}

}  // namespace
}  // namespace tavo::proto::messages
