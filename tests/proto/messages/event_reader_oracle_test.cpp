// Differential test against a peer reader: the serde_json program of
// tests/support/serde_oracle reads the same generated and mutated event texts, in both
// written forms, into the same records. Cases where our rules deliberately differ are
// not compared; each is named below.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/messages/event_reader.hpp"
#include "proto/messages/sample_events.hpp"
#include "support/serde_oracle/oracle.hpp"

namespace tavo::proto::messages {
namespace {

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (const auto& c : sample::event_cases()) {
    out.push_back(c.plain);
    out.push_back(c.numbered);
  }
  out.push_back(R"(["error",{"code":"c","message":"m","x":[{"y":"\u00e9"}]}])");
  out.push_back(R"({"event":{"action_ok":null},"data":{"action":"a","detail":"d"},"req_id":1})");
  out.push_back(R"({"req_id":[1,{"a":null}],"data":{"targets":[["t","n","s",[1,2],60,null,{"node_kind":"linux_server","media":[[],false,false,0],"input":[0,false,false,false,false],"transfer":[false,false],"android":null,"desktop":null}]]},"event":"targets_snapshot"})");
  out.push_back(R"({"event":"display_modes","data":{"target_id":"t","current":[1,2],"original":[3,4],"modes":[[1,2],[3,4,true]]}})");
  out.push_back(R"({"event":"ui_tree_snapshot","data":{"target_id":"t","root_window":"w","monitor_width":1,"monitor_height":2,"nodes":[["a","b","","",[1,2,3,4]]]}})");
  return out;
}

const std::vector<std::string> kValues = {
    "null", "true", "-1", "70000", "1.5", "1e400", "\"s\"", "[]", "{}", "18446744073709551616",
    "4294967296", "\"\\ud800\"", "\"a\\u0000\\t\\\"\"", "[1,", "{\"a\":1,\"a\":2}", "{\"error\":null}",
    "\"HevcAnnexB\"", "-0", "1e2", "256", "[1,2,3]", "[[[]]]", "\"welcome\""};

TEST(EventReaderOracle, AgreesWithTheSerdePeerOnGeneratedTexts) {
  std::string why;
  if (!test::serde_oracle_available(why)) GTEST_SKIP() << why;
  const auto cases = test::serde_oracle_mutants(seeds(), kValues);
  ASSERT_GT(cases.size(), 400u);
  test::expect_agreement_with_serde_oracle(
      cases, "event",
      [](const std::string& text) {
        auto ours = read_event(text);
        return ours ? std::string("OK") : "ERR " + ours.error();
      },
      // The peer names a name that is not a string in its own words; ours refuses such a
      // name before reading it.
      [](const std::string& ours, const std::string& theirs) {
        return theirs.find("expected variant identifier") != std::string::npos ||
               (ours.starts_with("ERR expected value") && theirs.find("number out of range") != std::string::npos);
      });
}

}  // namespace
}  // namespace tavo::proto::messages
