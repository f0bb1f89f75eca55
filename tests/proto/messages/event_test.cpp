#include "proto/messages/event.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <cmath>
#include <limits>
#include <set>
#include <span>
#include <string>

#include "json/writer.hpp"
#include "proto/messages/sample_events.hpp"

namespace tavo::proto::messages {
namespace {

using namespace sample;

TEST(EventWriters, WriteEachVariantInBothForms) {
  std::set<std::size_t> covered;
  for (const auto& c : event_cases()) {
    SCOPED_TRACE(c.plain);
    covered.insert(c.message.index());
    EXPECT_EQ(write_event_text(c.message), c.plain);
    EXPECT_EQ(serialize_rpc_reply(c.message, std::nullopt).value(), c.plain);
    EXPECT_EQ(serialize_rpc_reply(c.message, 7).value(), c.numbered);
    // Same keys, values and omissions from both writers.
    EXPECT_EQ(boost::json::parse(c.plain), boost::json::value(write_event_value(c.message)));
  }
  EXPECT_EQ(covered.size(), kEventCount);
}

// A numbered reply is written in one pass; its bytes are those of the tree serialised.
TEST(EventWriters, NumberedRepliesAreTheSerialisedTree) {
  for (const auto& c : event_cases()) {
    SCOPED_TRACE(c.numbered);
    for (const std::uint64_t id : {std::uint64_t{0}, std::uint64_t{7}, UINT64_MAX}) {
      boost::json::object tree = write_event_value(c.message);
      tree.emplace("req_id", id);
      EXPECT_EQ(serialize_rpc_reply(c.message, id).value(), json::serialize_value_text(tree));
    }
  }
  const TrpRpcMessage chunk = evt::DownloadChunk{.transfer_id = "t\"1", .offset = UINT64_MAX, .eof = true,
                                                 .data_base64 = std::string(3'000'000, 'A') + "=="};
  boost::json::object tree = write_event_value(chunk);
  tree.emplace("req_id", 9);
  EXPECT_EQ(serialize_rpc_reply(chunk, 9).value(), json::serialize_value_text(tree));
}

// A download chunk's reply written around its base64 text is the reply writer's.
TEST(EventWriters, DownloadChunkReplyInPartsIsTheWholeReply) {
  struct Case {
    evt::DownloadChunk chunk;
    std::uint64_t req_id;
  };
  const Case cases[] = {
      {{.transfer_id = "t1", .offset = 0, .eof = false, .data_base64 = ""}, 0},
      {{.transfer_id = "", .offset = UINT64_MAX, .eof = true, .data_base64 = "QQ=="}, UINT64_MAX},
      {{.transfer_id = "a\"b\\c\x01\xc3\xa9", .offset = 2'097'152, .eof = false,
        .data_base64 = std::string(4000, '/') + "+9zZ="},
       42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk.transfer_id);
    std::string parts(kDownloadChunkReplyHead);
    parts += c.chunk.data_base64;
    evt::DownloadChunk without_data = c.chunk;
    without_data.data_base64 = "ignored";
    append_download_chunk_reply_tail(parts, without_data, c.req_id);
    EXPECT_EQ(parts, serialize_rpc_reply(c.chunk, c.req_id).value());
  }
}

TEST(EventWriters, ReplyIdZeroIsKeptAndPushesCarryNone) {
  const TrpRpcMessage ok = evt::ActionOk{.action = "a", .detail = "d"};
  EXPECT_EQ(serialize_rpc_reply(ok, 0).value(),
            R"({"data":{"action":"a","detail":"d"},"event":"action_ok","req_id":0})");
  EXPECT_EQ(serialize_rpc_reply(ok, UINT64_MAX).value(),
            R"({"data":{"action":"a","detail":"d"},"event":"action_ok","req_id":18446744073709551615})");
  EXPECT_EQ(serialize_rpc_reply(ok, std::nullopt).value(),
            R"({"event":"action_ok","data":{"action":"a","detail":"d"}})");
}

// Not null: the telemetry reader refuses null, and the whole answer would be lost.
TEST(EventWriters, NonFiniteTelemetryIsZeroInBothForms) {
  const TrpRpcMessage m = evt::SystemTelemetry{
      .target_id = "h", .telemetry = telemetry(std::numeric_limits<float>::quiet_NaN())};
  EXPECT_NE(write_event_text(m).find(R"("cpu_usage_pct":0.0,)"), std::string::npos)
      << write_event_text(m);
  EXPECT_NE(serialize_rpc_reply(m, 1).value().find(R"("cpu_usage_pct":0.0,)"), std::string::npos)
      << serialize_rpc_reply(m, 1).value();
}

TEST(EventTable, TagsAreTheVariantNamesInSnakeCase) {
  for (std::size_t i = 0; i < kEventCount; ++i) {
    EXPECT_EQ(kEventTags[i], snake_case(kEventVariantNames[i]));
  }
  EXPECT_EQ(kEventTags[0], "welcome");
  EXPECT_EQ(kEventTags[29], "error");
}

}  // namespace
}  // namespace tavo::proto::messages
