#include "remote/vault/mcp_policy.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "support/temp_dir.hpp"

namespace tavo::remote::vault {
namespace {

TEST(McpPolicy, LoadSaveAndDefaults) {
  test::TempDir dir("tavo-mcp");
  const PersistedMcpLocalPolicy defaults;
  struct Case {
    const char* name;
    std::string content;
    PersistedMcpLocalPolicy expected;
  };
  const Case cases[] = {
      {"only global_paused", R"({"global_paused":true})", {false, false, true}},
      {"all three", R"({"gateway_enabled":false,"allow_agent_operate":false,"global_paused":true,"x":1})",
       {false, false, true}},
      {"array form", "[false,true,true]", {false, true, true}},
      {"invalid JSON: all defaults, no mix", R"({"gateway_enabled":false,)", defaults},
      {"key given twice", R"({"global_paused":true,"global_paused":true})", defaults},
      {"wrong type", R"({"gateway_enabled":"no"})", defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::put_file(dir / kMcpPolicyFile, c.content);
    EXPECT_EQ(load_mcp_local_policy(dir.path()), c.expected);
  }
  EXPECT_EQ(load_mcp_local_policy(""), defaults);
  EXPECT_EQ(load_mcp_local_policy(dir / "missing"), defaults);
  // Closed by default: no gateway and no agent beyond viewing before the human says so.
  EXPECT_EQ(defaults, (PersistedMcpLocalPolicy{false, false, false}));
  // Only a file that is there and does not read counts as damaged.
  EXPECT_FALSE(read_mcp_local_policy(dir / "missing").damaged);
  test::put_file(dir / kMcpPolicyFile, "{");
  EXPECT_TRUE(read_mcp_local_policy(dir.path()).damaged);
  test::put_file(dir / kMcpPolicyFile, R"({"allow_agent_operate":true})");
  EXPECT_EQ(read_mcp_local_policy(dir.path()).policy, (PersistedMcpLocalPolicy{false, true, false}));
  EXPECT_FALSE(read_mcp_local_policy(dir.path()).damaged);

  ASSERT_TRUE(save_mcp_local_policy(dir.path(), {false, true, true}));
  EXPECT_EQ(test::slurp(dir / kMcpPolicyFile),
            "{\n  \"gateway_enabled\": false,\n  \"allow_agent_operate\": true,\n"
            "  \"global_paused\": true\n}");
  EXPECT_EQ(test::mode_of(dir / kMcpPolicyFile), 0600u);
  EXPECT_EQ(save_mcp_local_policy("", {}).error(), "MCP policy data_dir is unavailable");
}

std::vector<std::string> tail(const test::TempDir& dir, std::size_t limit) {
  std::vector<std::string> out;
  for (const auto& v : read_mcp_audit_tail(dir.path(), limit)) out.push_back(boost::json::serialize(v));
  return out;
}

TEST(McpAuditTail, NewestFirstWithinTheWindow) {
  test::TempDir dir("tavo-mcp");
  EXPECT_TRUE(tail(dir, 5).empty());
  test::put_file(dir / kMcpAuditFile, "{\"n\":1}\r\nnot json\n\n  \n{\"n\":3}\n");
  EXPECT_EQ(tail(dir, 10), (std::vector<std::string>{R"({"n":3})", R"({"raw":"not json"})", R"({"n":1})"}));
  EXPECT_EQ(tail(dir, 0), std::vector<std::string>{R"({"n":3})"});
  test::put_file(dir / kMcpAuditFile, "only line");
  EXPECT_EQ(tail(dir, 5), std::vector<std::string>{R"({"raw":"only line"})"});

  // 200 KiB of lines: only the last 128 KiB are read, the window's first (partial) line
  // dropped even when the window starts exactly at a line start.
  std::string big;
  const std::string line(1023, 'a');  // 1 KiB with its line feed
  for (int i = 0; i < 200; ++i) big += line + "\n";
  test::put_file(dir / kMcpAuditFile, big);
  EXPECT_EQ(tail(dir, 500).size(), 127u);  // 128 lines in the window, the first dropped
  test::put_file(dir / kMcpAuditFile, std::string(200 * 1024, 'z'));
  EXPECT_TRUE(tail(dir, 5).empty());  // no line feed in the window

  std::string many;
  for (int i = 0; i < 300; ++i) many += std::to_string(i) + "\n";
  test::put_file(dir / kMcpAuditFile, many);
  const auto capped = tail(dir, 500);
  ASSERT_EQ(capped.size(), 200u);
  EXPECT_EQ(capped.front(), "299");
  EXPECT_TRUE(read_mcp_audit_tail("", 5).empty());
}

}  // namespace
}  // namespace tavo::remote::vault
