// Differential test against a peer reader: a small program built on serde_json and
// serde's derive (tests/support/serde_oracle) reads the same generated and mutated
// request texts into the same records. Where our rules deliberately differ (the float
// text, the nesting budget that counts skipped values, the one-member object form of
// the method, and a method value that is neither a string nor an object, or a non-string
// key in the object form of a name) the case is not compared.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/messages/request_reader.hpp"
#include "support/serde_oracle/oracle.hpp"

namespace tavo::proto::messages {
namespace {

// Every alternative written with its default values, in both key orders.
std::vector<std::string> request_seeds() {
  std::vector<std::string> out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (..., [&] {
      TrpRpcRequest r;
      r.emplace<I>();
      std::string text = write_request_text(r);
      out.push_back(text);
      auto at = text.find(",\"params\":");
      if (at != std::string::npos) {
        std::string method = text.substr(1, at - 1);
        std::string params = text.substr(at + 10, text.size() - at - 11);
        out.push_back("{\"params\":" + params + "," + method + "}");
      }
    }());
  }(std::make_index_sequence<kRequestCount>{});
  out.push_back(R"({"method":"hello","params":{"client_id":"c","client_name":"n","client_platform":"p","account_lease":{"lease_id":"l","user_id":"u","email":"e","device_id":"d","node_kind":"linux_server","apk_flavor":"agent","display_name":"n","os_platform":"o","public_key_hex":"k","policy":{"a":[1,{"b":null}]},"issued_at_ms":1,"expires_at_ms":2,"signature_hex":"s"}}})");
  out.push_back(R"({"method":"set_stream_quality","params":{"target_id":"t","preset":"p720","max_fps":30}})");
  out.push_back(R"({"method":"subscribe_stream","params":{"target_id":"t","max_fps":60,"accepted_codecs":["Png","HevcAnnexB"]}})");
  out.push_back(R"({"method":"capture_thumbnail","params":{"target_id":"t","crop":[1,2,3,4]}})");
  out.push_back(R"({"method":"exec_command","params":{"req_tag":"r","target_id":"t","command":"c","args":["a","b"],"env":{"A":"1"}}})");
  out.push_back(R"(["stop_target",{"target_id":"t","x":[{"y":"\u00e9"}]}])");
  return out;
}

const std::vector<std::string> kRequestValues = {
    "null", "true", "-1", "70000", "1.5", "1e400", "\"s\"", "[]", "{}", "18446744073709551616",
    "4294967296", "\"\\ud800\"", "\"a\\u0000\\t\\\"\"", "[1,", "{\"a\":1,\"a\":2}", "{\"p720\":null}",
    "\"Png\"", "-0", "1e2", "256"};

TEST(RequestReaderOracle, AgreesWithTheSerdePeerOnGeneratedTexts) {
  std::string why;
  if (!test::serde_oracle_available(why)) GTEST_SKIP() << why;
  const auto cases = test::serde_oracle_mutants(request_seeds(), kRequestValues);
  ASSERT_GT(cases.size(), 300u);
  test::expect_agreement_with_serde_oracle(
      cases, "request",
      [](const std::string& text) {
        auto ours = read_request(text);
        return ours ? std::string("OK") : "ERR " + ours.error();
      },
      [](const std::string& ours, const std::string& theirs) {
        return ours.find("recursion limit") != std::string::npos ||
               theirs.find("recursion limit") != std::string::npos ||
               theirs.find("expected variant identifier") != std::string::npos ||
               // A method value that is neither a string nor an object is refused before
               // it is read.
               (ours.starts_with("ERR expected value") && theirs.find("number out of range") != std::string::npos);
      });
}

}  // namespace
}  // namespace tavo::proto::messages
