#include "remote/mcp_core/ui_tree.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "remote/mcp_core/json_text.hpp"
#include "remote/mcp_core/tool.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace rec = proto::records;

rec::RemoteTargetSummary screen(std::uint32_t w, std::uint32_t h,
                                rec::RemoteNodeKind kind = rec::RemoteNodeKind::WindowsDesktop) {
  rec::RemoteTargetSummary t;
  t.id = "screen";
  t.resolution = {w, h};
  t.capabilities.node_kind = kind;
  return t;
}

UiNodeSummary node(std::string id, std::string role, std::string title, std::string value = "") {
  UiNodeSummary n;
  n.id = std::move(id);
  n.role = std::move(role);
  n.title = std::move(title);
  n.value = std::move(value);
  return n;
}

TEST(UiTreeGeometry, CentresStayOnTheMonitorAndMapToRemoteCoordinates) {
  struct Case {
    std::array<std::int32_t, 4> bounds;
    std::array<std::uint32_t, 2> center;
  };
  const UiMonitor m{1920, 1080};
  const Case cases[] = {
      {{100, 200, 51, 20}, {125, 210}},
      {{-30, 5, 10, 10}, {0, 10}},              // a negative position is held at 0
      {{300, 40, -50, -8}, {300, 40}},          // a negative extent counts as 0
      {{1900, 1070, 400, 400}, {1919, 1079}},   // reaching past the monitor: its last pixel
      {{INT32_MAX, INT32_MIN, INT32_MAX, 0}, {1919, 0}},  // no overflow
      {{0, 0, 200, 100}, {100, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bounds[0] << "," << c.bounds[1] << "," << c.bounds[2] << "," << c.bounds[3]);
    EXPECT_EQ(ui_node_center(c.bounds, m), c.center);
  }
  // The divisor is the size itself: the last pixel never reaches 65535.
  EXPECT_EQ(ui_remote_axis(1919, 1920), 65501);
  EXPECT_EQ(ui_remote_axis(125, 1920), 4267);
  EXPECT_EQ(ui_remote_axis(210, 1080), 12743);
  EXPECT_EQ(ui_remote_axis(100, 1920), 3413);
  EXPECT_EQ(ui_remote_axis(50, 1080), 3034);
  EXPECT_EQ(ui_remote_axis(0, 1), 0);
}

TEST(UiTreeGeometry, TheMonitorIsTheLargerOfReplyAndTargetAndNeverZero) {
  struct Case {
    std::uint32_t reply_w, reply_h, target_w, target_h, w, h;
  };
  for (const auto& c : {Case{0, 0, 1920, 1080, 1920, 1080}, Case{2560, 1440, 1920, 1080, 2560, 1440},
                        Case{0, 0, 1920, 0, 1920, 1}, Case{0, 0, 0, 0, 1, 1}, Case{800, 2000, 1000, 600, 1000, 2000}}) {
    const auto m = ui_monitor_size(c.reply_w, c.reply_h, screen(c.target_w, c.target_h));
    EXPECT_EQ(m.width, c.w);
    EXPECT_EQ(m.height, c.h);
  }
  // On a monitor one pixel high every centre row is 0.
  EXPECT_EQ(ui_node_center({10, 500, 20, 20}, UiMonitor{1920, 1}), (std::array<std::uint32_t, 2>{20, 0}));
}

TEST(UiTreeTargets, HeadlessAndTouchFollowTheNodeKind) {
  EXPECT_TRUE(is_headless_target(screen(1920, 1080, rec::RemoteNodeKind::LinuxServer)));
  EXPECT_TRUE(is_headless_target(screen(0, 1080, rec::RemoteNodeKind::WindowsDesktop)));
  EXPECT_FALSE(is_headless_target(screen(1920, 1080, rec::RemoteNodeKind::MacOsDesktop)));
  for (const auto kind : {rec::RemoteNodeKind::TavoVmInstance, rec::RemoteNodeKind::AndroidDevice,
                          rec::RemoteNodeKind::HarmonyOsMobile}) {
    EXPECT_TRUE(is_touch_target(screen(1080, 2400, kind)));
  }
  for (const auto kind : {rec::RemoteNodeKind::WindowsDesktop, rec::RemoteNodeKind::HarmonyOsDesktop,
                          rec::RemoteNodeKind::LinuxDesktop}) {
    EXPECT_FALSE(is_touch_target(screen(1920, 1080, kind)));
  }
}

TEST(UiTreeSecrets, SecretFieldsKeepTheirGeometryButNeverTheirValue) {
  struct Case {
    std::string role;
    bool secret;
  };
  const Case cases[] = {
      {"AXSecureTextField", true}, {"password", true},     {"PASSWORD_FIELD", true},
      {"PasswordBox", true},       {"secure text", true},  {"android.widget.EditText(password)", true},
      {"Secure_Text_Input", true}, {"AXTextField", false}, {"secure", false},
      {"button", false},           {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    EXPECT_EQ(is_secret_ui_role(c.role), c.secret);
    auto n = node("pw", c.role, "Password", "hunter2");
    n.bounds = {10, 20, 30, 40};
    const auto safe = screen_safe_node(n);
    EXPECT_EQ(safe.value, c.secret ? "[REDACTED]" : "hunter2");
    EXPECT_EQ(safe.title, "Password");
    EXPECT_EQ(safe.bounds, n.bounds);
  }
  // A selector never finds a secret by its value.
  UiSelector by_value;
  by_value.text = "hunter2";
  EXPECT_FALSE(by_value.matches(screen_safe_node(node("pw", "AXSecureTextField", "Password", "hunter2"))));
}

TEST(UiTreeSecrets, TitlesAndValuesAreCutToTheirCharacterLimit) {
  std::string long_title;
  for (int i = 0; i < 1500; ++i) long_title += "\xE4\xB8\xAD";  // 1,500 three-byte characters
  const auto safe = screen_safe_node(node("n", "text", long_title, std::string(5000, 'v')));
  EXPECT_EQ(safe.title.size(), 1024u * 3);
  EXPECT_EQ(safe.value, std::string(1024, 'v'));
  EXPECT_EQ(screen_safe_node(node("n", "text", std::string(1024, 't'))).title.size(), 1024u);
}

// The selector as the UI tools read it, by their tables.
UiSelector selector_of(std::string_view arguments) {
  return UiSelector::read(args_of(*find_mcp_tool("tavo_wait_ui"), boost::json::parse(arguments)));
}

TEST(UiTreeSelectors, ReadTrimmedAndFoldedAndMatchTheirOwnFields) {
  const auto read = selector_of(R"({"text": "  OK ", "resource_id": 5, "content_desc": "   ", "ignored": "x"})");
  EXPECT_EQ(read.text, "ok");
  EXPECT_FALSE(read.resource_id);
  EXPECT_FALSE(read.content_desc);
  EXPECT_TRUE(selector_of(R"({"text": " "})").empty());
  EXPECT_TRUE(selector_of("[]").empty());

  struct Case {
    const char* arguments;
    UiNodeSummary node;
    bool matches;
  };
  const Case cases[] = {
      {R"({"text": "OK"})", node("a", "button", "Okay"), true},
      {R"({"text": "OK"})", node("a", "button", "", "ok"), true},
      {R"({"text": "ok"})", node("ok-id", "ok-role", "Cancel"), false},  // not the id or role
      {R"({"resource_id": "Submit"})", node("com.app:id/submit_btn", "button", ""), true},
      {R"({"resource_id": "submit"})", node("x", "button", "Submit"), false},  // never the title
      {R"({"content_desc": "checkbox"})", node("x", "CheckBox", "Remember me"), true},
      {R"({"content_desc": "remember"})", node("x", "CheckBox", "", "Remember me"), true},
      {R"({"text": "ok", "resource_id": "btn"})", node("btn-1", "button", "OK"), true},
      {R"({"text": "ok", "resource_id": "link"})", node("btn-1", "button", "OK"), false},
      {R"({"text": "É"})", node("x", "label", "É"), true},          // other letters compared as they are
      {R"({"text": "é"})", node("x", "label", "É"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(selector_of(c.arguments).matches(c.node), c.matches);
  }
}

TEST(UiTreeSelectors, AQuerySearchesTitleValueAndRoleButNotTheId) {
  EXPECT_TRUE(ui_query_matches("ok", node("x", "Button", "Ok")));
  EXPECT_TRUE(ui_query_matches("butt", node("x", "BUTTON", "")));
  EXPECT_TRUE(ui_query_matches("42", node("x", "cell", "", "value 42")));
  EXPECT_FALSE(ui_query_matches("submit", node("submit", "button", "Go")));
}

TEST(UiTreeNodes, ListingsAndFoundNodesCarryTheirKeys) {
  auto n = node("id1", "button", "Go \"now\"\n", "v");
  n.bounds = {-30, 5, 10, 10};
  n.enabled = true;
  n.clickable = true;
  n.depth = 3;
  const UiMonitor m{1920, 1080};
  EXPECT_EQ(compact_json(ui_tree_node_json(n, m)),
            R"({"bounds":[-30,5,10,10],"center":[0,10],"clickable":true,"depth":3,"enabled":true,"focused":false,)"
            R"("id":"id1","role":"button","title":"Go \"now\"\n","value":"v"})");
  EXPECT_EQ(compact_json(ui_found_node_json(n, m)),
            R"({"bounds":[-30,5,10,10],"center":[0,10],"clickable":true,"id":"id1","role":"button",)"
            R"("title":"Go \"now\"\n","value":"v"})");
}

}  // namespace
}  // namespace tavo::remote::mcp_core
