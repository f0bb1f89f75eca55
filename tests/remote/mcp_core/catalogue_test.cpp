#include "remote/mcp_core/catalogue.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <set>

#include "mcp_peer.hpp"
#include "remote/mcp_core/executor.hpp"
#include "remote/mcp_core/json_text.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace json = boost::json;

json::value tools_list() { return json::object{{"tools", mcp_tool_definitions()}}; }

const json::object& tool(std::string_view name) {
  for (const auto& t : mcp_tool_definitions()) {
    if (t.at("name").as_string() == name) return t.as_object();
  }
  throw std::runtime_error("no tool " + std::string(name));
}

TEST(McpCatalogue, ListEqualsTheGoldenByteForByte) {
  const std::string golden = test::slurp(test::source_dir() + "/tests/remote/mcp_core/golden/tools_list.json");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(pretty_json(tools_list()), golden);
  // Built afresh, the list is the same; the constant one is what tools/list answers.
  const auto fresh = build_mcp_tool_definitions();
  ASSERT_EQ(fresh.size(), kMcpToolCount);
  for (std::size_t i = 0; i < fresh.size(); ++i) EXPECT_EQ(fresh[i], mcp_tool_definitions()[i]);
}

TEST(McpCatalogue, EverySchemaIsValidJsonSchema) {
  test::TempDir dir("tavo-mcp-schemas");
  test::put_file(dir / "tools.json", compact_json(tools_list()));
  const auto peer = test::run_mcp_json_peer({"schemas", (dir / "tools.json").string()});
  ASSERT_TRUE(peer.exited_ok) << "python3-jsonschema is missing (scripts/setup installs it)";
  ASSERT_EQ(peer.values.size(), kMcpToolCount);
  for (const auto& [name, verdict] : peer.values) EXPECT_EQ(verdict, "ok") << name;
}

TEST(McpCatalogue, ShapeOfEveryDefinition) {
  std::set<std::string> names;
  const auto& all = mcp_tool_definitions();
  ASSERT_EQ(all.size(), 41u);
  EXPECT_EQ(all.front().at("name"), "tavo_list_devices");
  EXPECT_EQ(all.back().at("name"), "tavo_system_act");
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& d = all[i].as_object();
    SCOPED_TRACE(d.at("name").as_string().c_str());
    EXPECT_EQ(d.at("name").as_string(), mcp_tool_names()[i]);
    names.emplace(d.at("name").as_string());
    EXPECT_EQ(d.size(), 4u);
    const auto& hints = d.at("annotations").as_object();
    EXPECT_EQ(hints.size(), 3u);
    for (const char* h : {"readOnlyHint", "destructiveHint", "openWorldHint"}) EXPECT_TRUE(hints.at(h).is_bool());
    EXPECT_FALSE(hints.at("readOnlyHint").as_bool() &&
                 (hints.at("destructiveHint").as_bool() || hints.at("openWorldHint").as_bool()));
    const auto& schema = d.at("inputSchema").as_object();
    EXPECT_EQ(schema.size(), 4u);
    EXPECT_EQ(schema.at("type"), "object");
    EXPECT_EQ(schema.at("additionalProperties"), false);
    EXPECT_EQ(schema.at("properties").at("idem_key"),
              json::parse(R"({"type":"string","description":"Optional idempotency key (cached 5m on mutating tools; auto-generated if omitted)."})"));
    for (const auto& r : schema.at("required").as_array()) EXPECT_NE(r, "idem_key");
    const std::string text = compact_json(d);
    EXPECT_EQ(text.find("\"default\""), std::string::npos);
    EXPECT_TRUE(text.starts_with("{\"annotations\":"));
  }
  EXPECT_EQ(names.size(), 41u);
}

TEST(McpCatalogue, SchemasKeepTheirRequiredOrderAndBounds) {
  struct Case {
    const char* tool;
    const char* required;
  };
  const Case cases[] = {
      {"tavo_list_devices", "[]"},
      {"tavo_connect", R"(["host_id"])"},
      {"tavo_term_resize", R"(["term_id","cols","rows"])"},
      {"tavo_term_write", R"(["term_id","input"])"},
      {"tavo_fs_write_text", R"(["path","content"])"},
      {"tavo_tunnel_open", R"(["remote_host","remote_port"])"},
      {"tavo_pointer_action", R"(["snapshot_token","x","y"])"},
      {"tavo_scroll", R"(["snapshot_token","x","y"])"},
      {"tavo_action_sequence", R"(["steps"])"},
      {"tavo_system_act", R"(["action"])"},
      {"tavo_release_inputs", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(tool(c.tool).at("inputSchema").at("required"), json::parse(c.required));
  }
  EXPECT_EQ(tool("tavo_list_devices").at("inputSchema").at("properties").as_object().size(), 1u);
  const auto& capture = tool("tavo_screen_capture").at("inputSchema").at("properties");
  EXPECT_EQ(compact_json(capture.at("rect")).substr(0, 30), R"({"description":"Optional regio)");
  EXPECT_FALSE(capture.at("rect").as_object().contains("additionalProperties"));
  EXPECT_EQ(capture.at("rect").at("required"), json::parse(R"(["x","y","width","height"])"));
  const std::string properties = compact_json(capture);
  std::size_t at = 0;
  for (const char* key : {"baseline_snapshot_token", "host_id", "idem_key", "max_edge", "parent_snapshot_token", "rect",
                          "target_id", "wait_change_ms"}) {
    const auto found = properties.find(std::string("\"") + key + "\":{", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  const auto& steps = tool("tavo_action_sequence").at("inputSchema").at("properties").at("steps");
  EXPECT_EQ(steps.at("minItems"), 1);
  EXPECT_EQ(steps.at("maxItems"), 8);
  EXPECT_EQ(steps.at("items").at("required"), json::parse(R"(["kind"])"));
  EXPECT_EQ(tool("tavo_exec_command").at("inputSchema").at("properties").at("env").at("additionalProperties"),
            json::parse(R"({"type":"string"})"));
  EXPECT_EQ(compact_json(tool("tavo_wait_ui").at("inputSchema").at("properties").at("timeout_ms")),
            R"({"maximum":30000,"minimum":200,"type":"integer"})");
  const std::string term_open = compact_json(tool("tavo_term_open"));
  EXPECT_NE(term_open.find(R"("cols":{"maximum":400,"minimum":20,"type":"integer"})"), std::string::npos);
  EXPECT_LT(term_open.find(R"("cols":)"), term_open.find(R"("cwd":)"));
  const std::string connect = compact_json(tool("tavo_connect"));
  EXPECT_LT(connect.find(R"("host_id":)"), connect.find(R"("idem_key":)"));
}

TEST(McpCatalogue, ToolClasses) {
  std::size_t mutating = 0, audited = 0, sensitive = 0;
  for (const auto name : mcp_tool_names()) {
    mutating += is_mutating_mcp_tool(name);
    audited += should_audit_mcp_tool(name);
    sensitive += is_sensitive_or_mutating_mcp_tool(name);
    if (is_mutating_mcp_tool(name)) {
      EXPECT_TRUE(should_audit_mcp_tool(name)) << name;
      EXPECT_TRUE(is_sensitive_or_mutating_mcp_tool(name)) << name;
    }
  }
  EXPECT_EQ(mutating, 23u);
  EXPECT_EQ(audited, 26u);
  EXPECT_EQ(sensitive, 34u);
  for (const char* name : {"tavo_connect", "tavo_disconnect", "tavo_set_mode"}) {
    EXPECT_TRUE(should_audit_mcp_tool(name));
    EXPECT_FALSE(is_mutating_mcp_tool(name));
  }
  EXPECT_FALSE(should_audit_mcp_tool("tavo_screen_capture"));
  EXPECT_FALSE(is_sensitive_or_mutating_mcp_tool("tavo_tunnel_list"));
  for (const char* other : {"Tavo_Connect", " tavo_connect", "tavo_click", ""}) EXPECT_FALSE(should_audit_mcp_tool(other));
  // The calls a transport may send again: those that only read, as the agent is told too.
  std::vector<std::string_view> only_reads;
  for (const auto name : mcp_tool_names()) {
    if (is_read_only_mcp_tool(name)) only_reads.push_back(name);
  }
  EXPECT_EQ(only_reads, (std::vector<std::string_view>{
                            "tavo_list_devices", "tavo_capabilities", "tavo_term_list", "tavo_term_read",
                            "tavo_fs_list", "tavo_fs_stat", "tavo_fs_read_text", "tavo_tunnel_list",
                            "tavo_system_state", "tavo_screen_capture", "tavo_clipboard_get", "tavo_ui_tree",
                            "tavo_capture_displays", "tavo_wait_ui"}));
  for (const auto& definition : mcp_tool_definitions()) {
    const auto name = definition.at("name").as_string();
    EXPECT_EQ(is_read_only_mcp_tool(name), definition.at("annotations").at("readOnlyHint").as_bool()) << name;
  }
  EXPECT_FALSE(is_read_only_mcp_tool(" tavo_list_devices"));
}

// Suggestions, against the peer's own distance over the same candidate names.
TEST(McpSuggestions, NearestNameOrAlias) {
  const std::vector<std::string> asked = {
      "click",           "  Click ",      "TAVO-CLICK",  "screenshot",     "tavo_screen_shot", "rm",
      "tavo_fs_rm",      "tavo_list_device", "SCROLL",  "Tavo_Fs_List",   "term",           "q",
      "ＳＣＲＯＬＬ",    "abcdefghij",    "",            "   ",            "ui_tree",        "tavo",
      "tavo_connect",    "shell",         "devices",     "tavo_térm_list", "tavo_capture_display",
  };
  test::TempDir dir("tavo-mcp-suggest");
  std::string lines;
  for (const auto& a : asked) lines += compact_json(json::value(a)) + "\n";
  test::put_file(dir / "asked.txt", lines);
  std::string catalogue;
  for (const auto name : mcp_tool_names()) catalogue += (catalogue.empty() ? "" : ",") + std::string(name);
  const auto peer = test::run_mcp_json_peer({"suggest", (dir / "asked.txt").string(), catalogue});
  ASSERT_TRUE(peer.exited_ok);
  ASSERT_EQ(peer.values.size(), asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(asked[i]);
    EXPECT_EQ(std::string(suggest_closest_mcp_tool(asked[i]).value_or("")), peer.values.at(std::to_string(i)));
  }
  // The cases the peer must agree with, spelled out.
  EXPECT_EQ(suggest_closest_mcp_tool("tavo_fs_rm"), "tavo_fs_list");
  EXPECT_EQ(suggest_closest_mcp_tool("term"), "tavo_term_list");
  EXPECT_EQ(suggest_closest_mcp_tool("q"), "tavo_scroll");
  EXPECT_EQ(suggest_closest_mcp_tool("ＳＣＲＯＬＬ"), "tavo_scroll");
  EXPECT_EQ(suggest_closest_mcp_tool("abcdefghij"), std::nullopt);
  EXPECT_EQ(suggest_closest_mcp_tool("ui_tree"), "tavo_ui_tree");
}

TEST(McpSuggestions, UnknownToolErrors) {
  const auto near = unknown_tool_error("SCROLL");
  EXPECT_EQ(near.code, "UNKNOWN_TOOL");
  EXPECT_EQ(near.message, "unknown MCP tool 'SCROLL'; did you mean 'tavo_scroll'?");
  EXPECT_EQ(near.details, json::value(json::object{{"did_you_mean", "tavo_scroll"}}));
  const auto far = unknown_tool_error("abcdefghij");
  EXPECT_EQ(far.message, "unknown MCP tool 'abcdefghij'");
  EXPECT_FALSE(far.details);
  EXPECT_EQ(unknown_tool_error("").message, "unknown MCP tool ''");
}

}  // namespace
}  // namespace tavo::remote::mcp_core
