#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "app/commands/command_table.hpp"

namespace tavo::app::commands {
namespace {

TEST(CommandTable, HoldsEveryCommandOnceWithItsMode) {
  const auto table = command_table();
  ASSERT_EQ(table.size(), 185u);
  std::set<std::string_view> names;
  std::size_t sync = 0;
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(names.insert(c.name).second);
    EXPECT_GE(c.name.size(), kMinNameLength);
    EXPECT_LE(c.name.size(), kMaxNameLength);
    EXPECT_TRUE(std::all_of(c.name.begin(), c.name.end(), [](char ch) { return (ch >= 'a' && ch <= 'z') || ch == '_'; }));
    EXPECT_EQ(find_command(c.name), &c);
    if (c.mode == CommandMode::sync) ++sync;
    std::set<std::string_view> keys;
    for (const auto& a : c.args) EXPECT_TRUE(keys.insert(a.key).second) << a.key;
  }
  EXPECT_EQ(sync, 72u);
}

TEST(CommandTable, MatchesOnlyTheWholeExactName) {
  for (std::string_view name : {"", "get_ui_prefere",  // 14 bytes, a prefix
                                "get_ui_preferencesx", "Get_ui_preferences", "get_ui_preferences ",
                                " get_ui_preferences", "get_ui_preferenceS", "resolve_manual_approval",
                                "abcdefghijklm",                          // 13 bytes
                                "abcdefghijklmnopqrstuvwxyzabcdefghij"})  // 36 bytes
  {
    EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
  }
  // Shortest and longest names of the table.
  ASSERT_NE(find_command("send_remote_nav"), nullptr);
  ASSERT_NE(find_command("set_agent_terminal_and_mcp_options"), nullptr);
  EXPECT_NE(find_command("resolve_incoming_control_approval"), nullptr);
}

// Spot checks of the argument lists: the reading order, optional marks and handles.
TEST(CommandTable, DeclaresArgumentsInReadingOrder) {
  auto signature = [](std::string_view name) {
    const CommandDef* c = find_command(name);
    std::string s;
    if (c == nullptr) return std::string("<missing>");
    for (const auto& a : c->args) {
      if (!s.empty()) s += ' ';
      if (is_handle(a.kind)) {
        s += arg_kind_word(a.kind);
        continue;
      }
      s += std::string(a.key) + ":" + std::string(arg_kind_word(a.kind)) + (a.optional ? "?" : "");
    }
    return s;
  };
  struct Case {
    std::string_view name;
    std::string_view signature;
  };
  constexpr Case kCases[] = {
      {"send_remote_pointer", "hostId:text relative:bool buttons:u8 xOrDx:i32 yOrDy:i32 @clients @mcp_engine"},
      {"connect_remote_host", "addr:text securityPin:text? remember:bool @state"},
      {"poll_control_app_sso_login", "@app ticketId:text @state"},
      {"send_remote_gamepad", "hostId:text buttons:u32 lx:i16 ly:i16 rx:i16 ry:i16 lt:u16 rt:u16 @clients @mcp_engine"},
      {"send_remote_multitouch", "hostId:text slots:TouchSlotCommand[] normalized:bool @clients @mcp_engine"},
      {"stage_local_package_chunk", "uploadId:text fileName:text chunk:bytes reset:bool @data_dir"},
      {"set_native_pointer_lock", "@window locked:bool fixXPct:f64? fixYPct:f64?"},
      {"smart_connect_mesh_node",
       "node:MeshNodeSummary securityPin:text? selfHostedRelayId:text? preferredOfficialNodeId:text? "
       "forceReconnect:bool? @state"},
      {"lookup_app_feedback_tickets", "tickets:CloudFeedbackLookupTicket[] @account"},
      {"remove_saved_bookmark", "hostId:text? addr:text? @bookmarks @controller @session_leases @mcp_engine"},
      {"sync_ui_preferences", "language:text? theme:text? preferOfficialRelayOnly:bool? @app @data_dir"},
      {"get_diagnostic_log_snapshot", "maxLines:u64? warnOnly:bool?"},
      {"cancel_control_app_sso_login", "@app_sso"},
      {"get_build_flavor_info", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(signature(c.name), c.signature) << c.name;
}

TEST(CommandTable, DesktopServiceCommandsReadNothing) {
  for (std::string_view name : {"get_desktop_permissions", "get_macos_prelogin_status",
                                "uninstall_macos_prelogin_service", "trigger_macos_filevault_authrestart",
                                "get_windows_prelogin_status", "uninstall_windows_prelogin_service"}) {
    const CommandDef* c = find_command(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->mode, CommandMode::async) << name;
    EXPECT_TRUE(c->args.empty()) << name;
  }
}

}  // namespace
}  // namespace tavo::app::commands
