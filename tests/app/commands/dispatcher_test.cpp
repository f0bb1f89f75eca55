#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/commands/async_body.hpp"
#include "app/commands/body_registry.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/commands/async_body.hpp"
#include "app/state/remote_app_state.hpp"
#include "proto/policy/display_version.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::commands {
namespace {

// The call's outcome as one line: the JSON answer, or "ERR " and the error text.
std::string outcome(const CommandDispatcher& d, std::string_view name, std::string_view payload) {
  const CommandDef* def = find_command(name);
  if (def == nullptr) return "<unknown>";
  auto call = d.prepare(*def, payload);
  if (!call) return "ERR " + call.error();
  if (def->mode == CommandMode::async) return "ERR " + not_built(name);
  auto r = d.run_sync(*call);
  if (!r) return "ERR " + r.error();
  return boost::json::serialize(std::get<boost::json::value>(*r));
}

class DispatcherTest : public ::testing::Test {
 protected:
  std::shared_ptr<RemoteAppState> make_state() {
    RemoteAppStateOptions o;
    o.start_mesh_agent = false;
    o.adjust_agent_host = [this](LocalAgentHostConfig& c) {
      c.home = dir_.path() / "home";
      c.discovery_port = 0;
    };
    return RemoteAppState::build(dir_.path() / "data", std::move(o));
  }

  test::TempDir dir_{"tavo-dispatch"};
  void set_state() { handles_->set_state(make_state()); }

  std::shared_ptr<CommandHandles> handles_ = std::make_shared<CommandHandles>();
  CommandDispatcher dispatcher_{handles_, built_sync_bodies()};
};

struct Case {
  std::string_view name;
  std::string_view payload;
  std::string_view want;
};

TEST_F(DispatcherTest, ArgumentErrorsNameTheFirstFailingKey) {
  set_state();
  constexpr Case kCases[] = {
      {"connect_remote_host", "{}",
       "ERR invalid args `addr` for command `connect_remote_host`: command connect_remote_host missing required key addr"},
      {"connect_remote_host", R"({"addr":5})",
       "ERR invalid args `addr` for command `connect_remote_host`: invalid type: integer `5`, expected a string"},
      {"connect_remote_host", R"({"addr":null,"remember":true})",
       "ERR invalid args `addr` for command `connect_remote_host`: invalid type: null, expected a string"},
      // Only the first of two failing arguments is reported.
      {"connect_remote_host", R"({"securityPin":7})",
       "ERR invalid args `addr` for command `connect_remote_host`: command connect_remote_host missing required key addr"},
      {"connect_remote_host", R"({"addr":"a","securityPin":7})",
       "ERR invalid args `securityPin` for command `connect_remote_host`: invalid type: integer `7`, expected a string"},
      {"connect_remote_host", R"({"addr":"a","securityPin":null,"remember":"yes"})",
       "ERR invalid args `remember` for command `connect_remote_host`: invalid type: string \"yes\", expected a boolean"},
      {"set_remote_stream_quality", R"({"hostId":"h","targetId":"t","preset":"p","maxFps":30.5})",
       "ERR invalid args `maxFps` for command `set_remote_stream_quality`: invalid type: floating point `30.5`, expected u32"},
      {"set_remote_stream_quality", R"({"hostId":"h","targetId":"t","preset":"p","maxFps":-1})",
       "ERR invalid args `maxFps` for command `set_remote_stream_quality`: invalid value: integer `-1`, expected u32"},
      {"set_remote_stream_quality", R"({"hostId":"h","targetId":"t","preset":"p","maxFps":4294967296})",
       "ERR invalid args `maxFps` for command `set_remote_stream_quality`: invalid value: integer `4294967296`, expected u32"},
      {"send_remote_pointer", R"({"hostId":"h","relative":false,"buttons":256,"xOrDx":0,"yOrDy":0})",
       "ERR invalid args `buttons` for command `send_remote_pointer`: invalid value: integer `256`, expected u8"},
      {"send_remote_pointer", R"({"hostId":"h","relative":false,"buttons":1,"xOrDx":2147483648,"yOrDy":0})",
       "ERR invalid args `xOrDx` for command `send_remote_pointer`: invalid value: integer `2147483648`, expected i32"},
      {"send_remote_video_ack", R"({"hostId":"h","ackedSeq":1,"renderDelayMs":65536})",
       "ERR invalid args `renderDelayMs` for command `send_remote_video_ack`: invalid value: integer `65536`, expected u16"},
      {"send_remote_gamepad", R"({"hostId":"h","buttons":0,"lx":-32769})",
       "ERR invalid args `lx` for command `send_remote_gamepad`: invalid value: integer `-32769`, expected i16"},
      {"submit_anonymous_crash_report", R"({"reportId":"r","consentedFields":"all"})",
       "ERR invalid args `consentedFields` for command `submit_anonymous_crash_report`: invalid type: string \"all\", expected a sequence"},
      {"stage_local_package_chunk", R"({"uploadId":"u","fileName":"f","chunk":[1,300],"reset":false})",
       "ERR invalid args `chunk` for command `stage_local_package_chunk`: invalid value: integer `300`, expected u8"},
      {"send_remote_multitouch", R"({"hostId":"h","slots":[{"slot":0,"tracking_id":1,"x":2,"y":3}]})",
       "ERR invalid args `slots` for command `send_remote_multitouch`: missing field `pressure`"},
      {"submit_app_feedback", R"({"payload":{"product":"p"}})",
       "ERR invalid args `payload` for command `submit_app_feedback`: missing field `description`"},
      {"lookup_app_feedback_tickets", R"({"tickets":[{"feedback_id":"f","lookup_token":1}]})",
       "ERR invalid args `tickets` for command `lookup_app_feedback_tickets`: invalid type: integer `1`, expected a string"},
      {"smart_connect_mesh_node", R"({"node":[]})",
       "ERR invalid args `node` for command `smart_connect_mesh_node`: invalid type: sequence, expected struct MeshNodeSummary"},
      {"set_native_pointer_lock", R"({"locked":true,"fixXPct":"1"})",
       "ERR invalid args `fixXPct` for command `set_native_pointer_lock`: invalid type: string \"1\", expected f64"},
  };
  for (const auto& c : kCases) EXPECT_EQ(outcome(dispatcher_, c.name, c.payload), c.want) << c.payload;
}

TEST_F(DispatcherTest, ValidCallsRunTheirBodyOrAnswerNotBuilt) {
  set_state();
  constexpr Case kCases[] = {
      // Extra keys are ignored, a payload "state" never replaces the handle, null = absent.
      {"set_native_pointer_lock", R"({"locked":true,"fixXPct":null,"extra":[1],"window":5})", "false"},
      {"set_android_auto_pip_state", R"({"eligible":true,"width":1,"height":2,"state":"x"})", "false"},
      {"enter_android_pip_mode", R"({"width":1,"height":2})",
       R"({"entered":false,"permission_required":false,"supported":false})"},
      {"show_main_app_window", "{}", "null"},
      {"cancel_control_app_sso_login", R"({"anything":1})", "null"},
      {"get_ui_preferences", "{}", R"({"prefer_official_relay_only":false})"},
      {"confirm_hot_ui_healthy", R"({"version":"9.9"})", "null"},
      {"report_hot_ui_boot_failure", R"({"version":"9.9"})",
       "ERR invalid args `reason` for command `report_hot_ui_boot_failure`: command report_hot_ui_boot_failure "
       "missing required key reason"},
      {"send_remote_pointer", R"({"hostId":"h","relative":true,"buttons":255,"xOrDx":-5,"yOrDy":2147483647})",
       "ERR host 'h' is not connected"},
      {"connect_remote_host", R"({"addr":"10.0.0.2","remember":false})", "ERR NOT_BUILT: connect_remote_host"},
      {"get_desktop_permissions", R"({"kind":1})", "ERR NOT_BUILT: get_desktop_permissions"},
  };
  for (const auto& c : kCases) EXPECT_EQ(outcome(dispatcher_, c.name, c.payload), c.want) << c.name;
}

TEST_F(DispatcherTest, StateHandleWaitsForTheStateInReadingOrder) {
  // Without the state, a command taking it fails where the state stands; an argument
  // before it fails first, and commands without it work.
  EXPECT_EQ(outcome(dispatcher_, "get_ui_preferences", "{}"), "ERR " + state_not_ready("get_ui_preferences"));
  EXPECT_EQ(outcome(dispatcher_, "poll_control_app_sso_login", "{}"),
            "ERR invalid args `ticketId` for command `poll_control_app_sso_login`: command poll_control_app_sso_login "
            "missing required key ticketId");
  EXPECT_EQ(outcome(dispatcher_, "show_main_app_window", "{}"), "null");
  set_state();
  EXPECT_EQ(outcome(dispatcher_, "get_ui_preferences", "{}"), R"({"prefer_official_relay_only":false})");
}

TEST_F(DispatcherTest, OwnerHandlesWaitForTheStateInReadingOrder) {
  EXPECT_EQ(outcome(dispatcher_, "list_saved_bookmarks", "{}"), "ERR " + state_not_ready("list_saved_bookmarks"));
  EXPECT_EQ(outcome(dispatcher_, "sync_ui_preferences", R"({"theme":1})"),
            "ERR invalid args `theme` for command `sync_ui_preferences`: invalid type: integer `1`, expected a string");
  set_state();
  EXPECT_EQ(outcome(dispatcher_, "list_saved_bookmarks", "{}"), "[]");
}

// A call holds the owners its row names, taken from the one state, and none besides; a
// row naming only owners leaves the whole state out of the call.
TEST_F(DispatcherTest, CallsHoldOnlyTheOwnersTheirRowsName) {
  set_state();
  const auto state = handles_->state();
  struct OwnerCase {
    std::string_view name;
    std::string_view payload;
    std::vector<ArgKind> owners;
  };
  const OwnerCase cases[] = {
      {"list_saved_bookmarks", "{}", {ArgKind::bookmarks}},
      {"remove_saved_bookmark",
       "{}",
       {ArgKind::bookmarks, ArgKind::controller, ArgKind::session_leases, ArgKind::mcp_engine}},
      {"get_account_session", "{}", {ArgKind::account}},
      {"get_pending_crash_report", "{}", {ArgKind::data_dir}},
      {"get_build_flavor_info", "{}", {}},
      {"sign_out_account", "{}", {}},  // runs a flow over the whole state
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandDef* def = find_command(c.name);
    ASSERT_NE(def, nullptr);
    auto call = dispatcher_.prepare(*def, c.payload);
    ASSERT_TRUE(call) << call.error();
    const bool whole = std::any_of(def->args.begin(), def->args.end(),
                                   [](const ArgDef& a) { return a.kind == ArgKind::state; });
    EXPECT_EQ(call->state != nullptr, whole);
    for (auto k = static_cast<unsigned>(ArgKind::account); k <= static_cast<unsigned>(ArgKind::window_streams); ++k) {
      const auto kind = static_cast<ArgKind>(k);
      EXPECT_EQ(call->owners.names(kind), std::count(c.owners.begin(), c.owners.end(), kind) == 1)
          << arg_kind_word(kind);
    }
  }
  auto call = dispatcher_.prepare(*find_command("remove_saved_bookmark"), "{}");
  ASSERT_TRUE(call);
  EXPECT_EQ(&call->owners.bookmarks(), &state->bookmarks);
  EXPECT_EQ(&call->owners.session_leases(), &state->session_leases);
  EXPECT_EQ(&call->owners.mcp_engine(), &state->mcp_engine);
  // The call keeps its owners alive after start-up lets the state go.
  handles_->set_state(nullptr);
  EXPECT_EQ(call->owners.bookmarks().list().size(), 0u);
}

using DispatcherDeathTest = DispatcherTest;

// Reaching an owner the row does not name is a mistake in the body: it stops the program
// at once, whatever the build, instead of working by accident.
TEST_F(DispatcherDeathTest, ReachingAnOwnerTheRowDoesNotNameStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  set_state();
  auto bookmarks = dispatcher_.prepare(*find_command("list_saved_bookmarks"), "{}");
  ASSERT_TRUE(bookmarks);
  EXPECT_DEATH((void)bookmarks->owners.clients(),
               "command list_saved_bookmarks reached the owner @clients that its row does not name");
  EXPECT_DEATH((void)bookmarks->owners.data_dir(), "reached the owner @data_dir");
  // A row taking the whole state names no owner either: its body uses the state.
  auto whole = dispatcher_.prepare(*find_command("sign_out_account"), "{}");
  ASSERT_TRUE(whole);
  EXPECT_DEATH((void)whole->owners.account(), "command sign_out_account reached the owner @account");
  const CallOwners none;
  EXPECT_DEATH((void)none.bookmarks(), "reached the owner @bookmarks");
}

TEST(NotBuiltCommands, AreTheTableLessTheBuiltBodies) {
  const auto missing = not_built_commands();
  EXPECT_EQ(missing.size() + built_sync_bodies().size() + built_async_bodies().size(), kCommandCount);
  const auto check = [&](std::string_view name, CommandMode mode) {
    const CommandDef* def = find_command(name);
    ASSERT_NE(def, nullptr) << name;
    EXPECT_EQ(def->mode, mode) << name;
    EXPECT_EQ(std::count(missing.begin(), missing.end(), name), 0) << name;
  };
  for (const auto& b : built_sync_bodies()) check(b.name, CommandMode::sync);
  for (const auto& b : built_async_bodies()) check(b.name, CommandMode::async);
}

}  // namespace
}  // namespace tavo::app::commands

namespace tavo::app::commands {
namespace {

TEST_F(DispatcherTest, AuditListsTakeTheirDefaultsAndBounds) {
  set_state();
  {
    std::ofstream log(dir_.path() / "data" / "mcp_audit.jsonl");
    for (int i = 0; i < 300; ++i) log << R"({"n":)" << i << "}\n";
  }
  auto count = [&](std::string_view payload) {
    const std::string got = outcome(dispatcher_, "get_mcp_audit_recent", payload);
    if (!got.starts_with("[")) return std::string(got);
    return std::to_string(boost::json::parse(got).as_array().size());
  };
  EXPECT_EQ(count("{}"), "50");
  EXPECT_EQ(count(R"({"limit":0})"), "1");
  EXPECT_EQ(count(R"({"limit":null})"), "50");
  EXPECT_EQ(count(R"({"limit":1000})"), "200");
  EXPECT_EQ(count(R"({"limit":-1})"),
            "ERR invalid args `limit` for command `get_mcp_audit_recent`: invalid value: integer `-1`, expected u64");
  // Newest first.
  EXPECT_EQ(outcome(dispatcher_, "get_mcp_audit_recent", R"({"limit":2})"), R"([{"n":299},{"n":298}])");
  EXPECT_EQ(outcome(dispatcher_, "list_security_audit_logs", R"({"limit":0})"), "[]");
}

TEST_F(DispatcherTest, TheFrameServerPortStartsTheServerOnlyWhileItHasNone) {
  set_state();
  std::vector<std::uint16_t> answers = {0, 4242};  // the first start fails
  int starts = 0;
  handles_->set_frame_server_starter([&](const std::shared_ptr<RemoteAppState>&) {
    return answers[static_cast<std::size_t>(starts++)];
  });
  EXPECT_EQ(outcome(dispatcher_, "get_remote_frame_ws_port", "{}"), "0");
  EXPECT_EQ(outcome(dispatcher_, "get_remote_frame_ws_port", "{}"), "4242");
  EXPECT_EQ(outcome(dispatcher_, "get_remote_frame_ws_port", "{}"), "4242");
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(handles_->state()->frame_ws_port.load(), 4242);
}

TEST_F(DispatcherTest, TheBootDescriptorIsTheInactiveOneOfThisBuild) {
  set_state();
  const auto got = boost::json::parse(outcome(dispatcher_, "get_hot_ui_boot_descriptor", "{}")).as_object();
  const std::string native = proto::policy::runtime_versions().native_build_version();
  EXPECT_EQ(boost::json::serialize(got),
            R"({"active":false,"version":")" + native + R"(","nativeVersion":")" + native +
                R"(","baseUrl":"","entryJs":"","cssFiles":[]})");
}

TEST_F(DispatcherTest, EmptyStoresAndSlotsAnswerTheirEmptyForms) {
  set_state();
  EXPECT_EQ(outcome(dispatcher_, "list_trusted_controllers", "{}"), "[]");
  EXPECT_EQ(outcome(dispatcher_, "revoke_trusted_controller", R"({"idOrPubkey":"nobody"})"), "[]");
  EXPECT_EQ(outcome(dispatcher_, "clear_trusted_controllers", "{}"), "0");
  EXPECT_EQ(outcome(dispatcher_, "list_self_hosted_relays", "{}"), "[]");
  EXPECT_EQ(outcome(dispatcher_, "clear_diagnostic_logs", "{}"), "null");
  // The diagnostic log is not started in this program: the empty snapshot.
  EXPECT_EQ(outcome(dispatcher_, "get_diagnostic_log_snapshot", R"({"maxLines":null,"warnOnly":true})"),
            R"({"log_text":"","total_lines":0,"warn_error_count":0,"log_file_path":""})");
  EXPECT_EQ(outcome(dispatcher_, "get_mcp_control_states", "{}"), "[]");
  // Without an engine a host's pause is kept nowhere, and the answer says so.
  EXPECT_EQ(outcome(dispatcher_, "set_mcp_human_pause", R"({"hostId":" h ","paused":true})"),
            R"({"mode":"view","paused":false,"holder":"none","epoch":1})");
  EXPECT_EQ(outcome(dispatcher_, "check_mobile_biometric", "{}"), "false");
}

}  // namespace
}  // namespace tavo::app::commands
