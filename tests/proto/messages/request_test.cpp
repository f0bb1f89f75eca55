#include "proto/messages/request.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace tavo::proto::messages {
namespace {

using records::VideoFrameCodec;

struct Case {
  TrpRpcRequest request;
  std::string_view plain;     // declared key order
  std::string_view numbered;  // sorted keys, with "req_id" 7
};

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {req::ListTargets{}, R"({"method":"list_targets"})",
       R"({"method":"list_targets","req_id":7})"},
      {req::StopTarget{.target_id = "display-0"},
       R"({"method":"stop_target","params":{"target_id":"display-0"}})",
       R"({"method":"stop_target","params":{"target_id":"display-0"},"req_id":7})"},
      {req::SubscribeStream{.target_id = "primary",
                            .max_fps = 90,
                            .accepted_codecs = {VideoFrameCodec::HevcAnnexB,
                                                VideoFrameCodec::H264AnnexB}},
       R"({"method":"subscribe_stream","params":{"target_id":"primary","max_fps":90,"accepted_codecs":["HevcAnnexB","H264AnnexB"]}})",
       R"({"method":"subscribe_stream","params":{"accepted_codecs":["HevcAnnexB","H264AnnexB"],"max_fps":90,"target_id":"primary"},"req_id":7})"},
  };
  return kCases;
}

TEST(RequestWriters, WriteEachAlternativeInBothForms) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(write_request_text(c.request), c.plain);
    EXPECT_EQ(write_numbered_request(c.request, 7), c.numbered);
  }
}

}  // namespace
}  // namespace tavo::proto::messages
