#include "proto/messages/request_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::proto::messages {
namespace {

std::string error_of(std::string_view text) {
  auto r = read_request(text);
  if (r) return "<read as " + std::string(request_method(*r)) + ">";
  return r.error();
}

std::string all_tags() {
  std::string s;
  for (std::size_t k = 0; k < kRequestMethods.size(); ++k) {
    if (k) s += ", ";
    s += '`';
    s += kRequestMethods[k];
    s += '`';
  }
  return s;
}

TEST(RequestReader, ReadsUnitAlternativesInEveryAcceptedShape) {
  for (std::string_view text : {
           R"({"method":"list_targets"})",
           R"({"method":"list_targets","params":null})",
           R"({"params":null,"method":"list_targets"})",
           R"(["list_targets",null])",
           R"({"method":{"list_targets":null}})",
           R"({"req_id":7,"method":"list_targets","extra":[1,{"a":null}]})",
           " \t\r\n{ \"method\" : \"list_targets\" } \n",
       }) {
    SCOPED_TRACE(text);
    auto r = read_request(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(std::holds_alternative<req::ListTargets>(*r));
  }
}

struct ReadCase {
  std::string_view input;
  std::string expected;
};

TEST(RequestReader, RefusesMalformedEnvelopesWithExactTexts) {
  const std::vector<ReadCase> cases = {
      {R"(["list_targets"])", "invalid length 1, expected adjacently tagged enum TrpRpcRequest at line 1 column 16"},
      {R"({"method":"list_targets","params":{}})",
       "invalid type: map, expected unit variant TrpRpcRequest::ListTargets at line 1 column 36"},
      {R"({"method":"stop_target"})", "missing field `params` at line 1 column 24"},
      {R"({"method":"stop_target","params":null})",
       "invalid type: null, expected struct variant TrpRpcRequest::StopTarget at line 1 column 37"},
      {R"({"method":"stop_target","params":[]})",
       "invalid type: sequence, expected struct variant TrpRpcRequest::StopTarget at line 1 column 35"},
      {R"({"method":"nope","params":{}})",
       "unknown variant `nope`, expected one of " + all_tags() + " at line 1 column 16"},
      {R"({"method":"hello","method":"hello"})", "duplicate field `method` at line 1 column 26"},
      {R"([])", "invalid length 0, expected adjacently tagged enum TrpRpcRequest at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"method":"list_targets"} x)", "trailing characters at line 1 column 27"},
      {R"({"method":"stop_target","params":{"target_id":5}})",
       "invalid type: integer `5`, expected a string at line 1 column 47"},
      {R"({"params":{"target_id":5},"method":"stop_target"})",
       "invalid type: integer `5`, expected a string at line 1 column 49"},
      {R"({"params":{"target_id":5},"method":"stop_target" , "x":1})",
       "invalid type: integer `5`, expected a string at line 1 column 49"},
      {"{\"method\":\"stop_target\",\n\"params\":{\"target_id\":5}}",
       "invalid type: integer `5`, expected a string at line 2 column 23"},
      {R"(null)", "invalid type: null, expected adjacently tagged enum TrpRpcRequest at line 1 column 4"},
      {R"(true)", "invalid type: boolean `true`, expected adjacently tagged enum TrpRpcRequest at line 1 column 4"},
      {R"(-12)", "invalid type: integer `-12`, expected adjacently tagged enum TrpRpcRequest at line 1 column 3"},
      {R"("x\"y")", "invalid type: string \"x\\\"y\", expected adjacently tagged enum TrpRpcRequest at line 1 column 6"},
      {R"(x)", "expected value at line 1 column 1"},
      {R"({})", "missing field `method` at line 1 column 2"},
      {R"({"req_id":1})", "missing field `method` at line 1 column 12"},
      {R"({"method":"list_targets","params":null,"params":null})",
       "duplicate field `params` at line 1 column 47"},
      {R"({"params":null,"params":null})", "duplicate field `params` at line 1 column 23"},
      {R"({"params":null})", "missing field `method` at line 1 column 15"},
      {R"({"params":{},"method":"list_targets"})",
       "invalid type: map, expected unit variant TrpRpcRequest::ListTargets at line 1 column 37"},
      {R"({"method":5})", "expected value at line 1 column 11"},
      {R"({"method":null})", "expected value at line 1 column 11"},
      {R"({"method":{"list_targets":1}})", "invalid type: integer `1`, expected unit at line 1 column 27"},
      {R"({"method":{"list_targets":null,"x":1}})", "expected value at line 1 column 30"},
      {R"({"method":{"list_targets":null)", "EOF while parsing an object at line 1 column 30"},
      {R"({"method":"sign_out_host_account","params":[1]})",
       "invalid type: sequence, expected unit variant TrpRpcRequest::SignOutHostAccount at line 1 column 44"},
      {R"({"method":"unsubscribe_stream","params":"a"})",
       "invalid type: string \"a\", expected unit variant TrpRpcRequest::UnsubscribeStream at line 1 column 43"},
      {R"([5,null])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"(["list_targets",null,])", "trailing comma at line 1 column 22"},
      // Also inside a value skipped under an unknown key.
      {R"({"method":"list_targets","x":[1,]})", "trailing comma at line 1 column 33"},
      {R"({"x":{"a":[],},"method":"list_targets"})", "trailing comma at line 1 column 14"},
      {R"(["list_targets",null,1])", "trailing characters at line 1 column 22"},
      {R"(["stop_target",{"target_id":"a"}])", "<read as stop_target>"},
      {R"(["stop_target",null])",
       "invalid type: null, expected struct variant TrpRpcRequest::StopTarget at line 1 column 19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(error_of(c.input), c.expected);
  }
}

TEST(RequestReader, UnknownVariantListsAllFiftyTagsInOrder) {
  std::string e = error_of(R"({"method":"nope","params":{}})");
  EXPECT_TRUE(e.starts_with("unknown variant `nope`, expected one of `hello`, `submit_auth`, `list_targets`"));
  EXPECT_TRUE(e.ends_with("`open_tcp_tunnel` at line 1 column 16"));
}

TEST(RequestReader, NestingBudgetCountsEveryLevelSkippedValuesIncluded) {
  auto nested = [](int levels) {
    // The request object is one level; the rest sit under a skipped key.
    std::string s = R"({"x":)";
    s.append(static_cast<std::size_t>(levels - 1), '[');
    s.append(static_cast<std::size_t>(levels - 1), ']');
    s += R"(,"method":"list_targets"})";
    return s;
  };
  EXPECT_TRUE(read_request(nested(127)));
  EXPECT_EQ(error_of(nested(128)), "recursion limit exceeded at line 1 column 132");
  // Params buffered before the method count the same way.
  std::string deep = R"({"params":)" + std::string(127, '[') + std::string(127, ']') + R"(,"method":"list_targets"})";
  EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 137");
  // A hostile depth far beyond the budget fails cleanly (no recursion in skipping).
  std::string hostile = R"({"x":)" + std::string(1'000'000, '[');
  EXPECT_EQ(error_of(hostile), "recursion limit exceeded at line 1 column 132");
}

// A host reads a request and its id in one pass; the id must be the one read_req_id finds,
// the request (or its error) the one read_request gives.
TEST(RequestReader, NumberedReadAgreesWithTheSeparateReaders) {
  struct IdCase {
    std::string_view text;
    std::optional<std::uint64_t> id;
  };
  const std::vector<IdCase> cases = {
      {R"({"method":"list_targets","req_id":7})", 7},
      {R"({"req_id":7,"method":"stop_target","params":{"target_id":"t"}})", 7},
      {R"({"method":"list_targets","req_id":18446744073709551615})", UINT64_MAX},
      {R"({"method":"list_targets","req_id":1,"req_id":2})", 2},
      {R"({"method":"list_targets","req_id":1,"req_id":"2"})", std::nullopt},
      {R"({"method":"list_targets","req_id":18446744073709551616})", std::nullopt},
      {R"({"method":"list_targets","req_id":-1})", std::nullopt},
      {R"({"method":"list_targets","req_id":1.0})", std::nullopt},
      {R"({"method":"list_targets","req_id":1e2})", std::nullopt},
      {R"({"method":"list_targets","params":{"req_id":3}})", std::nullopt},
      {R"(["list_targets",null])", std::nullopt},
      {R"({"method":"list_targets"})", std::nullopt},
      // Unreadable requests: the id may stand after where reading stopped.
      {R"({"method":"stop_target","params":{},"req_id":4})", 4},
      {R"({"method":"no_such","req_id":5})", 5},
      {R"({"req_id":6,"method":"list_targets"} x)", std::nullopt},
      {R"({"method":"stop_target","params":{"target_id":1},"req_id":8})", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const NumberedRequestRead read = read_numbered_request(c.text);
    EXPECT_EQ(read.req_id, c.id);
    EXPECT_EQ(read.req_id, read_req_id(c.text));
    const auto separate = read_request(c.text);
    ASSERT_EQ(read.request.has_value(), separate.has_value());
    if (separate) {
      EXPECT_EQ(*read.request, *separate);
    } else {
      EXPECT_EQ(read.request.error().text(), separate.error());
    }
  }
}

TEST(RequestReader, AnswerToAFailureIsABadRequestMessage) {
  EXPECT_EQ(bad_request_message(error_of("[]")),
            "invalid RPC JSON: invalid length 0, expected adjacently tagged enum TrpRpcRequest at line 1 column 2");
}

}  // namespace
}  // namespace tavo::proto::messages
