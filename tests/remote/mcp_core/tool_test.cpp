#include "remote/mcp_core/tool.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <set>

#include "base/runtime.hpp"
#include "remote/mcp_core/catalogue.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/mcp_core/fake_hosts.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace json = boost::json;
using test::display_target;

// What the executor checks before each body, tool by tool, in tools/list order: a tool
// declared with another gate, scope or screen need than its behaviour asks for fails here
// by name, whatever the other tools say.
TEST(McpToolRegistry, EveryToolIsDeclaredWithItsChecks) {
  enum Screen { none, gui, display, tree };
  struct Row {
    std::string_view name;
    bool resolves_host;
    McpGate gate;
    std::string_view scope;
    Screen screen;
  };
  using G = McpGate;
  constexpr Row kRows[] = {
      {"tavo_list_devices", false, G::none, "", none},
      {"tavo_connect", false, G::none, "", none},
      {"tavo_disconnect", false, G::none, "", none},
      {"tavo_capabilities", false, G::none, "", none},
      {"tavo_set_mode", true, G::none, "", none},
      {"tavo_open_panel", false, G::none, "", none},
      {"tavo_exec_command", true, G::call_lease, "terminal_exec", none},
      {"tavo_term_list", true, G::not_paused, "", none},
      {"tavo_term_open", true, G::background_or_operate, "terminal_exec", none},
      {"tavo_term_write", true, G::background_or_operate, "terminal_exec", none},
      {"tavo_term_read", true, G::not_paused, "terminal_exec", none},
      {"tavo_term_signal", true, G::background_or_operate, "terminal_exec", none},
      {"tavo_term_resize", true, G::background_or_operate, "terminal_exec", none},
      {"tavo_term_close", true, G::background_or_operate, "terminal_exec", none},
      {"tavo_fs_list", true, G::not_paused, "file_read", none},
      {"tavo_fs_stat", true, G::not_paused, "file_read", none},
      {"tavo_fs_mkdir", true, G::background_or_operate, "file_write", none},
      {"tavo_fs_delete", true, G::background_or_operate, "file_write", none},
      {"tavo_fs_read_text", true, G::not_paused, "file_read", none},
      {"tavo_fs_write_text", true, G::background_or_operate, "file_write", none},
      {"tavo_fs_upload", true, G::call_lease, "file_write", none},
      {"tavo_fs_download", true, G::background_or_operate, "file_read", none},
      {"tavo_tunnel_open", true, G::background_or_operate, "terminal_exec", none},
      {"tavo_tunnel_list", false, G::none, "", none},
      {"tavo_tunnel_close", true, G::background_or_operate, "", none},
      {"tavo_system_state", true, G::not_paused, "", none},
      {"tavo_screen_capture", true, G::not_paused, "screen_capture", display},
      {"tavo_pointer_action", true, G::operate, "gui_input", gui},
      {"tavo_scroll", true, G::operate, "gui_input", gui},
      {"tavo_keyboard_type", true, G::operate, "gui_input", gui},
      {"tavo_paste_text", true, G::operate, "gui_input", gui},
      {"tavo_keyboard_key", true, G::operate, "gui_input", gui},
      {"tavo_action_sequence", true, G::operate, "gui_input", gui},
      {"tavo_clipboard_get", true, G::not_paused, "screen_capture", none},
      {"tavo_clipboard_set", true, G::operate, "gui_input", none},
      {"tavo_ui_tree", true, G::not_paused, "screen_capture", tree},
      {"tavo_capture_displays", true, G::not_paused, "screen_capture", display},
      {"tavo_wait_ui", true, G::not_paused, "screen_capture", tree},
      {"tavo_semantic_act", true, G::operate, "gui_input", tree},
      {"tavo_release_inputs", true, G::operate, "", none},
      {"tavo_system_act", true, G::operate, "", none},  // the body picks the scope by action
  };
  const auto tools = mcp_tool_registry();
  ASSERT_EQ(tools.size(), std::size(kRows));
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const McpTool& t = *tools[i];
    const Row& row = kRows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(t.name, row.name);
    EXPECT_EQ(t.resolves_host, row.resolves_host);
    EXPECT_EQ(t.gate, row.gate);
    EXPECT_EQ(t.scope, row.scope);
    const Screen screen = !t.screen.no_tree.empty()                ? tree
                          : t.screen.headless.empty()              ? none
                          : t.screen.headless == kHeadlessGuiInput ? gui
                                                                   : display;
    EXPECT_EQ(screen, row.screen);
    EXPECT_EQ(t.check_first != nullptr, row.name == "tavo_tunnel_close") << "only it checks arguments first";
    EXPECT_EQ(find_mcp_tool(row.name), &t);
  }
  EXPECT_EQ(find_mcp_tool("tavo_unknown"), nullptr);
  EXPECT_EQ(find_mcp_tool("TAVO_CONNECT"), nullptr);
}

// What every declaration must hold for the executor and the catalogue to read it alike.
TEST(McpToolRegistry, DeclarationsAreWhole) {
  std::set<std::string_view> names;
  for (const McpTool* t : mcp_tool_registry()) {
    SCOPED_TRACE(t->name);
    EXPECT_TRUE(t->name.starts_with("tavo_"));
    EXPECT_TRUE(names.insert(t->name).second) << "listed twice";
    EXPECT_NE(t->body, nullptr);
    EXPECT_FALSE(t->description.empty());
    // What the executor checks, it checks on the host it resolved.
    if (t->classes.sensitive || t->gate != McpGate::none || !t->scope.empty() || !t->screen.headless.empty() ||
        t->check_first) {
      EXPECT_TRUE(t->resolves_host);
    }
    if (t->classes.mutating) EXPECT_TRUE(t->classes.audited && t->classes.sensitive);
    // What only reads is never audited as an act.
    if (t->classes.only_reads) EXPECT_FALSE(t->classes.mutating || t->classes.audited);
    if (t->hints.read_only) EXPECT_FALSE(t->hints.destructive || t->hints.open_world);
    std::set<std::string_view> keys;
    for (const McpArg& a : t->args) {
      EXPECT_TRUE(keys.insert(a.key).second) << a.key << " declared twice";
      EXPECT_FALSE(a.is_required && !a.in_schema) << a.key;
      EXPECT_NE(a.key, "idem_key") << "the engine's, never a tool's";
    }
  }
  EXPECT_EQ(names.size(), kMcpToolCount);
}

// The lenient rule: a value of another type than the read takes counts as absent; the
// required reads name the argument.
TEST(McpArgs, AnotherTypeCountsAsAbsent) {
  static constexpr std::string_view kModes[] = {"a", "b"};
  static constexpr McpArg kTable[] = {
      arg::text("s"),   arg::choice("c", kModes), arg::integer("n", 0, 10),
      arg::number("f"), arg::flag("b"),           arg::text("alias"),
  };
  struct Case {
    const char* arguments;
    std::string read;
  };
  const auto read_all = [&](const McpArgs& a) {
    std::string out;
    out += "s=" + std::string(a.text("s").value_or("-"));
    out += " t=" + a.trimmed("s").value_or("-");
    out += " n=" + (a.whole("n") ? std::to_string(*a.whole("n")) : "-");
    out += " f=" + (a.number("f") ? std::to_string(*a.number("f")) : "-");
    out += " b=" + std::string(a.flag("b") ? (*a.flag("b") ? "1" : "0") : "-");
    out += " given=" + std::string(a.given("s") ? "1" : "0");
    out += " by=" + std::string(a.preferred("s", "alias"));
    const auto r = a.required_text("s");
    out += " req=" + (r ? std::string(*r) : r.error().message);
    return out;
  };
  const Case cases[] = {
      {R"({"s":" x ","n":3,"f":2.5,"b":true})", "s= x  t=x n=3 f=2.500000 b=1 given=1 by=s req= x "},
      {R"({"s":7,"n":-1,"f":"2","b":"true"})",
       "s=- t=- n=- f=- b=- given=1 by=s req=missing or empty required string argument 's'"},
      {R"({"s":"  ","n":1.5,"f":3,"b":0})", "s=   t=- n=- f=3.000000 b=- given=1 by=s req=  "},
      {R"({"s":"","n":"3","f":null,"b":null})",
       "s= t=- n=- f=- b=- given=1 by=s req=missing or empty required string argument 's'"},
      {R"({"n":1e1,"alias":"y"})",
       "s=- t=- n=- f=- b=- given=0 by=alias req=missing or empty required string argument 's'"},
      {R"(["s","n"])", "s=- t=- n=- f=- b=- given=0 by=alias req=missing or empty required string argument 's'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const json::value v = json::parse(c.arguments);
    EXPECT_EQ(read_all(McpArgs("tavo_test", kTable, v)), c.read);
  }
}

// An object argument and the elements of a list of objects are read by their own fields.
TEST(McpArgs, NestedObjectsAreReadByTheirFields) {
  static constexpr McpArg kStep[] = {arg::text("kind").required(), arg::integer("ms", 1, 10)};
  static constexpr McpArg kTable[] = {arg::objects("steps", kStep, 1, 8)};
  const json::value v = json::parse(R"({"steps":[{"kind":"wait","ms":5},{"kind":3}]})");
  const McpArgs args("tavo_test", kTable, v);
  const auto* steps = args.member("steps");
  ASSERT_TRUE(steps && steps->is_array());
  const McpArgs first = args.within("steps", steps->get_array()[0]);
  EXPECT_EQ(first.text("kind"), "wait");
  EXPECT_EQ(first.whole("ms"), 5u);
  EXPECT_FALSE(args.within("steps", steps->get_array()[1]).text("kind"));
}

using McpArgsDeathTest = ::testing::Test;

// Reading what the table does not declare, or as another kind, is a mistake in the tool:
// it stops the program at once, in every build, instead of reading an argument the
// schema never offered.
TEST(McpArgsDeathTest, AReadTheTableDoesNotDeclareStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static constexpr McpArg kStep[] = {arg::text("kind")};
  static constexpr McpArg kTable[] = {arg::text("s"), arg::integer("n", 0, 10), arg::objects("steps", kStep, 1, 8)};
  const json::value v = json::parse(R"({"s":"x","n":1,"other":2,"steps":[{"kind":"k","ms":3}]})");
  const McpArgs args("tavo_test", kTable, v);
  EXPECT_DEATH((void)args.text("other"), "tool tavo_test read the argument 'other' that its table does not declare");
  EXPECT_DEATH((void)args.given("other"), "read the argument 'other' that its table does not declare");
  EXPECT_DEATH((void)args.preferred("s", "other"), "read the argument 'other' that its table does not declare");
  EXPECT_DEATH((void)args.whole("s"), "read the argument 's' as integer while its table declares text");
  EXPECT_DEATH((void)args.trimmed("n"), "read the argument 'n' as text while its table declares integer");
  EXPECT_DEATH((void)args.member("s"), "read the argument 's' as object while its table declares text");
  const McpArgs step = args.within("steps", args.member("steps")->get_array()[0]);
  EXPECT_DEATH((void)step.whole("ms"), "read the argument 'ms' that its table does not declare");
}

class McpToolCallDeathTest : public ::testing::Test {
 protected:
  McpToolCallDeathTest() : runtime_(*Runtime::create(1)) {}

  test::TempDir dir_{"tavo-mcp-tool-call"};
  std::shared_ptr<test::FakeMcpHosts> hosts_ = std::make_shared<test::FakeMcpHosts>(dir_.path());
  std::shared_ptr<McpAdapterEngine> engine_ = McpAdapterEngine::create(hosts_);
  std::unique_ptr<Runtime> runtime_;
};

// The host a body works on is the one its declaration says: a tool the executor resolves
// never resolves again (it would act on another session than the one checked), and a
// tool that finds its host itself has no resolved one to reach.
TEST_F(McpToolCallDeathTest, ABodyReachesOnlyTheHostItsDeclarationSays) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const json::value none = json::object{};
  const McpTool& resolving = *find_mcp_tool("tavo_fs_list");
  const McpArgs resolving_args = args_of(resolving, none);
  McpToolCall resolved(resolving, resolving_args, *engine_, std::chrono::steady_clock::now(), 0);
  EXPECT_DEATH((void)runtime_->block_on(resolved.resolve()),
               "tool tavo_fs_list resolved its host again after the executor did");
  const McpTool& finding = *find_mcp_tool("tavo_tunnel_list");
  const McpArgs finding_args = args_of(finding, none);
  McpToolCall found(finding, finding_args, *engine_, std::chrono::steady_clock::now(), 0);
  EXPECT_DEATH((void)found.client(),
               "tool tavo_tunnel_list reached the resolved host that its declaration does not ask for");
  // Its own resolution it may make.
  const auto own = runtime_->block_on(found.resolve());
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().code, "HOST_NOT_CONNECTED");
}

}  // namespace
}  // namespace tavo::remote::mcp_core
