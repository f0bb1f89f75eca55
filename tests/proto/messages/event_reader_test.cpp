#include "proto/messages/event_reader.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "json/cursor.hpp"
#include "json/value_tree.hpp"
#include "proto/messages/sample_events.hpp"

namespace tavo::proto::messages {
namespace {

using namespace sample;

// "<ok>" for a text that reads, else the complete error text.
std::string outcome(std::string_view text) {
  auto r = read_event(text);
  return r ? "<ok>" : r.error();
}

// The error message without its position, "<ok>" when the text reads.
std::string message_of(std::string_view text) {
  auto r = read_event_detailed(text);
  return r.message ? "<ok>" : r.message.error().message;
}

std::string event_first(std::string_view event, std::string_view data) {
  return std::string(R"({"event":")").append(event).append(R"(","data":)").append(data).append("}");
}

std::string data_first(std::string_view event, std::string_view data) {
  return std::string(R"({"data":)").append(data).append(R"(,"event":")").append(event).append(R"(","req_id":3})");
}

constexpr std::string_view kAllEvents =
    "`welcome`, `auth_pending`, `targets_snapshot`, `apps_list`, `app_launch_progress`, "
    "`upload_ready`, `upload_ack`, `install_status`, `action_ok`, `clipboard_data`, "
    "`thumbnail_frame`, `ui_tree_snapshot`, `files_list`, `download_ready`, `download_chunk`, "
    "`display_modes`, `terminal_environment`, `terminal_access_result`, `terminal_attached`, "
    "`terminals_snapshot`, `terminal_exited`, `exec_command_result`, `system_telemetry`, "
    "`loopback_tunnel_opened`, `loopback_tunnel_data`, `loopback_tunnel_closed`, `file_stat`, "
    "`tcp_tunnel_opened`, `session_kicked`, `error`";

struct Case {
  std::string input;
  std::string expected;  // "<ok>" or the complete error text
};

TEST(EventReader, EnvelopeOutcomesWithExactTextsAndColumns) {
  const std::string err = R"({"code":"c","message":"m"})";
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const Case cases[] = {
      // Both key orders, the array form, a one-member name object, "req_id" anywhere.
      {R"({"event":"error","data":)" + err + "}", "<ok>"},
      {R"({"data":)" + err + R"(,"event":"error"})", "<ok>"},
      {R"({"req_id":5,"event":"error","data":)" + err + "}", "<ok>"},
      {R"(["error",)" + err + "]", "<ok>"},
      {R"( { "event" : { "error" : null } , "data" : )" + err + " } \n", "<ok>"},
      {R"({"x":[{"y":1e400}],"event":"error","data":)" + err + "}", "<ok>"},
      // Missing and repeated envelope keys.
      {R"({"event":"welcome"})", "missing field `data` at line 1 column 19"},
      {R"({})", "missing field `event` at line 1 column 2"},
      {R"({"data":{}})", "missing field `event` at line 1 column 11"},
      {R"({"data":{},"data":{}})", "duplicate field `data` at line 1 column 17"},
      {R"({"event":"error","event":"error"})", "duplicate field `event` at line 1 column 24"},
      {R"({"event":"error","data":)" + err + R"(,"data":1})", "duplicate field `data` at line 1 column 57"},
      {R"({"data":)" + err + R"(,"event":"error","event":1})", "duplicate field `event` at line 1 column 58"},
      // The text as a whole.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"event":"error","data":)" + err + "} x", "trailing characters at line 1 column 53"},
      {R"("hello")", "invalid type: string \"hello\", expected adjacently tagged enum TrpRpcMessage at line 1 column 7"},
      {"null", "invalid type: null, expected adjacently tagged enum TrpRpcMessage at line 1 column 4"},
      // The event name.
      {R"({"event":"Welcome","data":{}})",
       "unknown variant `Welcome`, expected one of " + std::string(kAllEvents) + " at line 1 column 18"},
      {R"({"event":"error ","data":{}})", "unknown variant `error `, expected one of " + std::string(kAllEvents) + " at line 1 column 17"},
      {R"({"event":5,"data":{}})", "expected value at line 1 column 10"},
      {R"({"event":null,"data":{}})", "expected value at line 1 column 10"},
      {R"({"event":{"error":1},"data":{}})", "invalid type: integer `1`, expected unit at line 1 column 19"},
      {R"({"event":{"error":null,"x":1},"data":{}})", "expected value at line 1 column 22"},
      {R"({"event":{"error":null)", "EOF while parsing an object at line 1 column 22"},
      // Data that is no object, read from the text and from the buffered value.
      {R"({"event":"error","data":null})", "invalid type: null, expected struct variant TrpRpcMessage::Error at line 1 column 28"},
      {R"({"event":"error","data": [ 1, })", "invalid type: sequence, expected struct variant TrpRpcMessage::Error at line 1 column 27"},
      {R"({"event":"error","data":[]})", "invalid type: sequence, expected struct variant TrpRpcMessage::Error at line 1 column 26"},
      {R"({"data":[],"event":"error"})", "invalid type: sequence, expected struct variant TrpRpcMessage::Error at line 1 column 27"},
      {R"({"data":null,"event":"error" ,"req_id":1})", "invalid type: null, expected struct variant TrpRpcMessage::Error at line 1 column 29"},
      // A record fault: after the value in the text; after the name (or the closing brace)
      // when the data was buffered.
      {R"({"event":"error","data":{"code":5,"message":"m"}})", "invalid type: integer `5`, expected a string at line 1 column 33"},
      {R"({"data":{"code":5,"message":"m"},"event":"error"})", "invalid type: integer `5`, expected a string at line 1 column 49"},
      {R"({"data":{"code":5,"message":"m"},"event":"error", "req_id":1})", "invalid type: integer `5`, expected a string at line 1 column 48"},
      // The array form.
      {R"(["error"])", "invalid length 1, expected adjacently tagged enum TrpRpcMessage at line 1 column 9"},
      {R"([])", "invalid length 0, expected adjacently tagged enum TrpRpcMessage at line 1 column 2"},
      {R"([5,{}])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"(["error",)" + err + ",1]", "trailing characters at line 1 column 37"},
      {R"(["error",)" + err + ",]", "trailing comma at line 1 column 37"},
      // Syntax faults.
      {R"({"event" "error"})", "expected `:` at line 1 column 10"},
      {R"({"event":"error","data":{"code":"c" "message":"m"}})", "expected `,` or `}` at line 1 column 37"},
      {R"({"event":"error",)", "EOF while parsing a value at line 1 column 17"},
      {R"({"event":"error","data":{"code":"c)", "EOF while parsing a string at line 1 column 34"},
      {R"({"event":"error","data":{"code":["c")", "invalid type: sequence, expected a string at line 1 column 32"},
      {R"({"event":"error","data":{"x":["c")", "EOF while parsing a list at line 1 column 33"},
      {R"({"event":"error","data":{"code":"\q"}})", "invalid escape at line 1 column 35"},
      {"{\"event\":\"error\",\"data\":{\"code\":\"a\x01\"}}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 35"},
      {R"({"event":"error","data":{"code":"\udc00"}})", "lone leading surrogate in hex escape at line 1 column 39"},
      {R"({"event":"error","data":{"code":"\ud800x"}})", "unexpected end of hex escape at line 1 column 40"},
      {R"({"event":"error","data":{"code":tru}})", "expected ident at line 1 column 36"},
      {R"({"event":"error","data":{"code":01}})", "invalid number at line 1 column 34"},
      {R"({"event":"error","data":{1:2}})", "key must be a string at line 1 column 26"},
      {R"({"data":{"x":1e400},"event":"error"})", "number out of range at line 1 column 18"},
      {R"({"data":{"x":[1,]},"event":"error"})", "trailing comma at line 1 column 17"},
      // Nesting: values skipped in the text are not counted; a buffered value is.
      {R"({"event":"error","data":{"x":)" + deep + R"(,"code":"c","message":"m"}})", "<ok>"},
      {R"({"data":{"x":)" + deep + R"(,"code":"c","message":"m"},"event":"error"})", "recursion limit exceeded at line 1 column 139"},
      {R"({"data":{"x":)" + std::string(125, '[') + std::string(125, ']') + R"(,"code":"c","message":"m"},"event":"error"})", "<ok>"},
      {R"({"data":{"x":)" + std::string(126, '[') + std::string(126, ']') + R"(,"code":"c","message":"m"},"event":"error"})", "recursion limit exceeded at line 1 column 139"},
      {"{\"event\":\"error\",\n\"data\":{\"code\":\n\"c\",\"message\":true}}", "invalid type: boolean `true`, expected a string at line 3 column 18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(c.input), c.expected);
  }
}

TEST(EventReader, ReadsEveryEventWrittenInBothForms) {
  std::set<std::size_t> covered;
  for (const auto& c : event_cases()) {
    SCOPED_TRACE(c.plain);
    covered.insert(c.message.index());
    const auto plain = read_event_detailed(c.plain);
    ASSERT_TRUE(plain.message) << plain.message.error().text();
    EXPECT_EQ(*plain.message, c.message);
    EXPECT_EQ(plain.req_id, std::nullopt);
    // The numbered form holds the data first and so takes the buffered road.
    const auto numbered = read_event_detailed(c.numbered);
    ASSERT_TRUE(numbered.message) << numbered.message.error().text();
    EXPECT_EQ(*numbered.message, c.message);
    EXPECT_EQ(numbered.req_id, 7u);
    EXPECT_EQ(write_event_text(*plain.message), c.plain);
  }
  EXPECT_EQ(covered.size(), kEventCount);
}

// Per event: keys in any order, what is missing first, repeated keys, wrong types and
// widths. Each case is read with the data after and before the event name; both roads
// give the same message.
struct DataCase {
  std::string_view event;
  std::string_view data;
  std::string_view message;  // "<ok>" or the message without position
};

constexpr DataCase kDataCases[] = {
    // welcome
    {"welcome", R"({"targets":[],"protocol_version":4294967295,"host_platform":"","host_name":"","host_id":"h","udp_port":null,"network_profile":null,"x":{}})", "<ok>"},
    {"welcome", R"({"host_id":"h","host_platform":"p","protocol_version":1})", "missing field `host_name`"},
    {"welcome", R"({"host_id":"h","host_name":"n","host_platform":"p","protocol_version":1})", "missing field `targets`"},
    {"welcome", R"({"host_id":"h","host_name":"n","host_platform":"p","protocol_version":4294967296,"targets":[]})", "invalid value: integer `4294967296`, expected u32"},
    {"welcome", R"({"host_id":"h","host_name":"n","host_platform":"p","protocol_version":3.0,"targets":[]})", "invalid type: floating point `3.0`, expected u32"},
    {"welcome", R"({"host_id":"h","host_name":"n","host_platform":"p","protocol_version":1,"targets":[],"udp_port":65536})", "invalid value: integer `65536`, expected u16"},
    {"welcome", R"({"host_id":"h","host_name":"n","host_platform":"p","protocol_version":1,"targets":[],"trusted_device_enrolled":null})", "invalid type: null, expected a boolean"},
    {"welcome", R"({"reconnect_ticket":null,"reconnect_ticket":null})", "duplicate field `reconnect_ticket`"},
    {"welcome", R"({"host_id":"h","host_name":"n","host_platform":"p","protocol_version":1,"targets":{}})", "invalid type: map, expected a sequence"},
    {"welcome", R"({"host_id":"h","host_name":"n","host_platform":"p","protocol_version":1,"targets":[],"network_profile":"x"})", "invalid type: string \"x\", expected struct DynamicNetworkProfile"},
    {"welcome", R"({"host_id":"h","host_name":"n","host_platform":"p","protocol_version":1,"targets":[],"network_profile":{"revision":-1}})", "invalid value: integer `-1`, expected u64"},
    {"welcome", R"({"host_id":"h","host_name":"n","host_platform":"p","protocol_version":1,"targets":[{"id":"t"}]})", "missing field `name`"},
    {"welcome", R"({"host_id":"h","host_name":"n","host_platform":"p","protocol_version":1,"targets":[],"udp_key_hex":7})", "invalid type: integer `7`, expected a string"},
    // auth_pending
    {"auth_pending", R"({})", "missing field `host_id`"},
    {"auth_pending", R"({"host_id":"h","request_id":"r"})", "missing field `host_name`"},
    {"auth_pending", R"({"host_id":"h","host_name":"n"})", "missing field `request_id`"},
    {"auth_pending", R"({"manual_approval_active":false,"credential_accepted":true,"timeout_secs":65535,"request_id":"","host_name":"","host_id":""})", "<ok>"},
    {"auth_pending", R"({"timeout_secs":65536})", "invalid value: integer `65536`, expected u16"},
    {"auth_pending", R"({"timeout_secs":-1})", "invalid value: integer `-1`, expected u16"},
    {"auth_pending", R"({"timeout_secs":30.0})", "invalid type: floating point `30.0`, expected u16"},
    {"auth_pending", R"({"timeout_secs":-0})", "invalid type: floating point `-0.0`, expected u16"},
    {"auth_pending", R"({"timeout_secs":1e2})", "invalid type: floating point `100.0`, expected u16"},
    {"auth_pending", R"({"credential_accepted":1})", "invalid type: integer `1`, expected a boolean"},
    {"auth_pending", R"({"credential_accepted":"true"})", "invalid type: string \"true\", expected a boolean"},
    // targets_snapshot
    {"targets_snapshot", R"({"targets":[]})", "<ok>"},
    {"targets_snapshot", R"({})", "missing field `targets`"},
    {"targets_snapshot", R"({"list":[]})", "missing field `targets`"},
    {"targets_snapshot", R"({"targets":null})", "invalid type: null, expected a sequence"},
    {"targets_snapshot", R"({"targets":[7]})", "invalid type: integer `7`, expected struct RemoteTargetSummary"},
    {"targets_snapshot", R"({"targets":[["t","n","online",[1,2],60,null]]})", "invalid length 6, expected struct RemoteTargetSummary with 8 elements"},
    // apps_list
    {"apps_list", R"({})", "missing field `target_id`"},
    {"apps_list", R"({"target_id":"t"})", "missing field `apps`"},
    {"apps_list", R"({"target_id":"t","apps":[]})", "<ok>"},
    {"apps_list", R"({"target_id":"t","apps":null})", "invalid type: null, expected a sequence"},
    {"apps_list", R"({"target_id":"t","apps":[["p","l","v",false,"o",null],{"package_name":"p","version_name":"v"}]})", "missing field `label`"},
    // app_launch_progress
    {"app_launch_progress", R"({"target_id":"","package_name":"","stage":"booting_vm","progress_pct":255})", "<ok>"},
    {"app_launch_progress", R"({"target_id":"t","package_name":"p"})", "missing field `stage`"},
    {"app_launch_progress", R"({"progress_pct":256})", "invalid value: integer `256`, expected u8"},
    {"app_launch_progress", R"({"progress_pct":50.5})", "invalid type: floating point `50.5`, expected u8"},
    // upload_ready, upload_ack
    {"upload_ready", R"({"upload_id":"u"})", "missing field `instant_dedup_hit`"},
    {"upload_ready", R"({"instant_dedup_hit":"false"})", "invalid type: string \"false\", expected a boolean"},
    {"upload_ack", R"({"upload_id":"u","received_bytes":18446744073709551615})", "<ok>"},
    {"upload_ack", R"({"received_bytes":18446744073709551616})", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
    {"upload_ack", R"({"received_bytes":-1})", "invalid value: integer `-1`, expected u64"},
    {"upload_ack", R"({"received_bytes":1.5})", "invalid type: floating point `1.5`, expected u64"},
    // install_status
    {"install_status", R"({"upload_id":"u","target_id":"t","status":"user_confirm_required","detail":""})", "<ok>"},
    {"install_status", R"({"target_id":"t","status":"s"})", "missing field `upload_id`"},
    {"install_status", R"({"upload_id":"u","target_id":"t"})", "missing field `status`"},
    {"install_status", R"({"upload_id":"u","target_id":"t","status":"s"})", "missing field `detail`"},
    {"install_status", R"({"package_name":5})", "invalid type: integer `5`, expected a string"},
    {"install_status", R"({"package_name":null,"package_name":"p"})", "duplicate field `package_name`"},
    // action_ok, session_kicked, error
    {"action_ok", R"({"detail":"","action":"create_dir"})", "<ok>"},
    {"action_ok", R"({"action":"a"})", "missing field `detail`"},
    {"session_kicked", R"({"reason_code":null,"message":"m"})", "invalid type: null, expected a string"},
    {"session_kicked", R"({"message":"m"})", "missing field `reason_code`"},
    {"error", R"({"code":"c"})", "missing field `message`"},
    {"error", R"({"message":"m"})", "missing field `code`"},
    {"error", R"({"code":"a","code":"a","message":"m"})", "duplicate field `code`"},
    {"error", R"({"Code":"c","code":"c","message":"m"})", "<ok>"},
    {"error", R"({"\u0063ode":"c","message":"m"})", "<ok>"},
    {"error", R"({"code":{},"message":"m"})", "invalid type: map, expected a string"},
    // clipboard_data, thumbnail_frame
    {"clipboard_data", R"({"target_id":"t","text":""})", "<ok>"},
    {"clipboard_data", R"({"text":"x"})", "missing field `target_id`"},
    {"thumbnail_frame", R"({"target_id":"t","width":1,"height":1,"png_base64":"%%","dhash64":null})", "<ok>"},
    {"thumbnail_frame", R"({"target_id":"t","width":1})", "missing field `height`"},
    {"thumbnail_frame", R"({"frame_seq":null})", "invalid type: null, expected u32"},
    {"thumbnail_frame", R"({"dhash64":-1})", "invalid value: integer `-1`, expected u64"},
    {"thumbnail_frame", R"({"dhash64":null,"dhash64":1})", "duplicate field `dhash64`"},
    {"thumbnail_frame", R"({"source_width":1,"source_width":1})", "duplicate field `source_width`"},
    // ui_tree_snapshot
    {"ui_tree_snapshot", R"({"target_id":"t","root_window":"w","monitor_width":0,"monitor_height":0,"nodes":[]})", "<ok>"},
    {"ui_tree_snapshot", R"({"target_id":"t","monitor_width":0})", "missing field `root_window`"},
    {"ui_tree_snapshot", R"({"truncated":1})", "invalid type: integer `1`, expected a boolean"},
    {"ui_tree_snapshot", R"({"nodes":{}})", "invalid type: map, expected a sequence"},
    {"ui_tree_snapshot", R"({"nodes":[{"id":"a","role":"r","bounds":[1,2,3]}]})", "invalid length 3, expected an array of length 4"},
    {"ui_tree_snapshot", R"({"nodes":[{"id":"a","role":"r","bounds":[1,2,3,2147483648]}]})", "invalid value: integer `2147483648`, expected i32"},
    // display_modes
    {"display_modes", R"({"target_id":"t","current":[1920,1080],"original":[0,0],"modes":[]})", "<ok>"},
    {"display_modes", R"({"current":[1920]})", "invalid length 1, expected a tuple of size 2"},
    {"display_modes", R"({"current":[]})", "invalid length 0, expected a tuple of size 2"},
    {"display_modes", R"({"current":{"width":1,"height":2}})", "invalid type: map, expected a tuple of size 2"},
    {"display_modes", R"({"current":[1,-2]})", "invalid value: integer `-2`, expected u32"},
    {"display_modes", R"({"target_id":"t","current":[1,2],"original":[1,2]})", "missing field `modes`"},
    {"display_modes", R"({"modes":[[1]]})", "invalid length 1, expected struct DisplayResolutionOption with 3 elements"},
    // system_telemetry
    {"system_telemetry", R"({"target_id":"t","telemetry":["l","a","h",1,2,-1.5,3,4,5,6,7]})", "<ok>"},
    {"system_telemetry", R"({"telemetry":{}})", "missing field `os_name`"},
    {"system_telemetry", R"({"target_id":"t"})", "missing field `telemetry`"},
    // files_list, download_ready, download_chunk, file_stat
    {"files_list", R"({"target_id":"t","current_path":"/","parent_path":"","entries":[]})", "<ok>"},
    {"files_list", R"({"target_id":"t"})", "missing field `current_path`"},
    {"files_list", R"({"entries":null})", "invalid type: null, expected a sequence"},
    {"files_list", R"({"entries":[["a","/a",false,1,2],["b","/b",true,1,2],["c","/c",true,1]]})", "invalid length 4, expected struct RemoteFileEntry with 5 elements"},
    {"files_list", R"({"parent_path":null,"parent_path":null})", "duplicate field `parent_path`"},
    {"download_ready", R"({})", "missing field `transfer_id`"},
    {"download_ready", R"({"transfer_id":"t","file_name":"f","total_bytes":0})", "missing field `sha256`"},
    {"download_chunk", R"({"transfer_id":"t","offset":0,"eof":true,"data_base64":""})", "<ok>"},
    {"download_chunk", R"({"transfer_id":"t","offset":0})", "missing field `eof`"},
    {"download_chunk", R"({"data_base64":"!"})", "missing field `transfer_id`"},
    {"download_chunk", R"({"eof":1})", "invalid type: integer `1`, expected a boolean"},
    {"file_stat", R"({"target_id":"t","exists":true,"entry":null})", "<ok>"},
    {"file_stat", R"({"target_id":"t","entry":"x"})", "invalid type: string \"x\", expected struct RemoteFileEntry"},
    {"file_stat", R"({"target_id":"t"})", "missing field `exists`"},
    {"file_stat", R"({"exists":"false"})", "invalid type: string \"false\", expected a boolean"},
    // terminals
    {"terminal_environment", R"({"target_id":"t","mux_backend":"m","available_shells":[],"default_shell":"","user_logged_in":true,"screen_locked":false,"access_verified":false,"supports_local_co_view":false,"os_platform":""})", "missing field `ready`"},
    {"terminal_environment", R"({"target_id":"t","ready":true,"mux_backend":"m","available_shells":[],"default_shell":"","user_logged_in":true,"screen_locked":false,"access_verified":false,"supports_local_co_view":false,"os_platform":"","mux_version":null})", "<ok>"},
    {"terminal_environment", R"({"available_shells":[1]})", "invalid type: integer `1`, expected a string"},
    {"terminal_environment", R"({"available_shells":"bash"})", "invalid type: string \"bash\", expected a sequence"},
    {"terminal_environment", R"({"hint":false})", "invalid type: boolean `false`, expected a string"},
    {"terminal_access_result", R"({"target_id":"t","verified":true,"attempts_used":0,"max_attempts":255,"message":""})", "<ok>"},
    {"terminal_access_result", R"({"max_attempts":256})", "invalid value: integer `256`, expected u8"},
    {"terminal_attached", R"({"term_num":1})", "missing field `target_id`"},
    {"terminal_attached", R"({"term_num":1,"target_id":"t"})", "missing field `summary`"},
    {"terminal_attached", R"({"term_num":65536})", "invalid value: integer `65536`, expected u16"},
    {"terminal_attached", R"({"summary":{"term_id":"x","shell":"s","pid":1,"cols":1,"rows":1,"state":"s","current_offset":0}})", "missing field `created_at_ms`"},
    {"terminals_snapshot", R"({"target_id":"t","sessions":[]})", "<ok>"},
    {"terminals_snapshot", R"({"target_id":"t","terminals":[]})", "missing field `sessions`"},
    {"terminal_exited", R"({"target_id":"t","term_id":"i","term_num":65535,"exit_code":-1,"reason":""})", "<ok>"},
    {"terminal_exited", R"({"exit_code":2147483648})", "invalid value: integer `2147483648`, expected i32"},
    {"exec_command_result", R"({"req_tag":"r","timed_out":false,"stdout":"","stderr":"","truncated":false,"duration_ms":18446744073709551615})", "<ok>"},
    {"exec_command_result", R"({"timed_out":false,"stderr":"","truncated":false})", "missing field `req_tag`"},
    {"exec_command_result", R"({"stdout":null})", "invalid type: null, expected a string"},
    {"exec_command_result", R"({"duration_ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
    // tunnels
    {"loopback_tunnel_opened", R"({"tunnel_id":"t","remote_loopback_port":65535})", "<ok>"},
    {"loopback_tunnel_opened", R"({"remote_loopback_port":65536})", "invalid value: integer `65536`, expected u16"},
    {"loopback_tunnel_data", R"({"tunnel_id":"t","data_base64":"***"})", "missing field `eof`"},
    {"loopback_tunnel_data", R"({"tunnel_id":"t"})", "missing field `data_base64`"},
    {"loopback_tunnel_data", R"({"eof":0})", "invalid type: integer `0`, expected a boolean"},
    {"loopback_tunnel_closed", R"({"tunnel_id":"t","reason":null})", "invalid type: null, expected a string"},
    {"tcp_tunnel_opened", R"({"stream_id":4294967295,"resolved_addr":""})", "<ok>"},
    {"tcp_tunnel_opened", R"({"resolved_addr":"a"})", "missing field `stream_id`"},
    {"tcp_tunnel_opened", R"({"stream_id":4294967296})", "invalid value: integer `4294967296`, expected u32"},
    {"tcp_tunnel_opened", R"({"resolved_addr":[]})", "invalid type: sequence, expected a string"},
};

TEST(EventReader, EventDataFollowsTheRecordRulesOnBothRoads) {
  std::set<std::string_view> covered;
  for (const auto& c : kDataCases) {
    SCOPED_TRACE(std::string(c.event) + " " + std::string(c.data));
    covered.insert(c.event);
    EXPECT_EQ(message_of(event_first(c.event, c.data)), c.message);
    EXPECT_EQ(message_of(data_first(c.event, c.data)), c.message);
  }
  EXPECT_EQ(covered.size(), kEventCount);
}

TEST(EventReader, EveryEventRefusesItsDataAsAnArray) {
  for (std::size_t i = 0; i < kEventCount; ++i) {
    const std::string_view tag = kEventTags[i];
    SCOPED_TRACE(tag);
    const std::string variant(kEventVariantNames[i]);
    const std::string expected = "invalid type: sequence, expected struct variant TrpRpcMessage::" + variant;
    EXPECT_EQ(message_of(event_first(tag, R"(["a",1])")), expected);
    EXPECT_EQ(message_of(data_first(tag, "[]")), expected);
  }
}

TEST(EventReader, ReadsTheOptionalAndDefaultedKeysAsTheirAbsence) {
  const auto read = [](std::string_view event, std::string_view data) {
    auto r = read_event(data_first(event, data));
    EXPECT_TRUE(r) << r.error();
    return r.value_or(TrpRpcMessage{});
  };
  const auto minimal = R"({"host_id":"h","host_name":"n","host_platform":"p","protocol_version":0,"targets":[]})";
  const auto welcome = std::get<evt::Welcome>(read("welcome", minimal));
  EXPECT_EQ(welcome, (evt::Welcome{.host_id = "h", .host_name = "n", .host_platform = "p", .protocol_version = 0}));
  const auto with_nulls = std::get<evt::Welcome>(read(
      "welcome", R"({"host_id":"h","host_name":"n","host_platform":"p","protocol_version":0,"targets":[],"udp_port":0,"udp_key_hex":"","network_profile":{}})"));
  EXPECT_EQ(with_nulls.udp_port, 0);
  EXPECT_EQ(with_nulls.udp_key_hex, "");
  EXPECT_EQ(with_nulls.network_profile, records::DynamicNetworkProfile{});
  const auto thumb = std::get<evt::ThumbnailFrame>(
      read("thumbnail_frame", R"({"target_id":"t","width":2,"height":3,"png_base64":"!"})"));
  EXPECT_EQ(thumb, (evt::ThumbnailFrame{.target_id = "t", .width = 2, .height = 3, .png_base64 = "!"}));
  const auto stat = std::get<evt::FileStat>(read("file_stat", R"({"target_id":"t","exists":true})"));
  EXPECT_FALSE(stat.entry.has_value());
  const auto telemetry = std::get<evt::SystemTelemetry>(
      read("system_telemetry", R"({"target_id":"t","telemetry":["l","a","h",1,2,0.1,3,4,5,6,7]})"));
  EXPECT_EQ(telemetry.telemetry.cpu_usage_pct, 0.1f);
  EXPECT_FALSE(telemetry.telemetry.screen_locked);
}

TEST(EventReader, OverlongFixedArraysAreWordedPerRoad) {
  const std::string_view data = R"({"target_id":"t","current":[1,2],"original":[1,2,3],"modes":[]})";
  EXPECT_EQ(message_of(event_first("display_modes", data)), "trailing characters");
  EXPECT_EQ(message_of(data_first("display_modes", data)), "invalid length 3, expected 2 elements in sequence");
  const std::string_view entry = R"({"target_id":"t","exists":true,"entry":["a","/a",false,1,2,3]})";
  EXPECT_EQ(message_of(event_first("file_stat", entry)), "trailing characters");
  EXPECT_EQ(message_of(data_first("file_stat", entry)), "invalid length 6, expected 5 elements in sequence");
  EXPECT_EQ(message_of(data_first("display_modes", R"({"current":[1,2,]})")), "trailing comma");
}

TEST(EventReader, DescribesFoundStringsAndFloatsAsThePeerDoes) {
  const Case cases[] = {
      {R"("a\"b\\\t\r\n\u0000é😀")", R"(string "a\"b\\\t\r\n\0é😀")"},
      {"\"e\\u0301\\u2028\\u007f\"", R"(string "e\u{301}\u{2028}\u{7f}")"},
      {"1e16", "floating point `1e+16`"},
      {"0.00000015", "floating point `1.5e-7`"},
      {"0.00001", "floating point `0.00001`"},
      {"-123.456", "floating point `-123.456`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"-9223372036854775809", "floating point `-9.223372036854776e+18`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string data = R"({"eof":)" + c.input + "}";
    EXPECT_EQ(message_of(event_first("loopback_tunnel_data", data)), "invalid type: " + c.expected + ", expected a boolean");
    EXPECT_EQ(message_of(data_first("loopback_tunnel_data", data)), "invalid type: " + c.expected + ", expected a boolean");
  }
}

TEST(EventReader, FindsTheRequestIdOfReadableAndUnreadableReplies) {
  struct IdCase {
    std::string_view text;
    std::optional<std::uint64_t> req_id;
    bool reads;
  };
  const IdCase cases[] = {
      {R"({"data":{"action":"a","detail":"d"},"event":"action_ok","req_id":18446744073709551615})", UINT64_MAX, true},
      {R"({"req_id":0,"event":"action_ok","data":{"action":"a","detail":"d"}})", 0, true},
      {R"({"event":"action_ok","data":{"action":"a","detail":"d"}})", std::nullopt, true},
      // The reply's data cannot be read: its id still names the waiting call.
      {R"({"data":{"action":"a"},"event":"action_ok","req_id":12})", 12, false},
      {R"({"data":{"action":"a"},"event":"no_such_event","req_id":13})", 13, false},
      {R"({"data":{"action":"a"},"event":"action_ok","req_id":14,"data":1})", 14, false},
      // Only an unsigned 64-bit integer is an id; of two, the last counts.
      {R"({"req_id":-1,"event":"action_ok","data":{"action":"a","detail":"d"}})", std::nullopt, true},
      {R"({"req_id":"7","event":"action_ok","data":{"action":"a","detail":"d"}})", std::nullopt, true},
      {R"({"req_id":7.0,"event":"action_ok","data":{"action":"a","detail":"d"}})", std::nullopt, true},
      {R"({"req_id":18446744073709551616,"event":"action_ok","data":{"action":"a","detail":"d"}})", std::nullopt, true},
      {R"({"req_id":1,"req_id":2,"event":"action_ok","data":{"action":"a","detail":"d"}})", 2, true},
      {R"({"req_id":{"req_id":3},"event":"action_ok","data":{"action":"a","detail":"d"}})", std::nullopt, true},
      // Nothing after a syntax fault is looked at.
      {R"({"data":{"action":"a"},"event":"action_ok","x":tru,"req_id":15})", std::nullopt, false},
      {R"(["action_ok",{"action":"a","detail":"d"}])", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = read_event_detailed(c.text);
    EXPECT_EQ(r.message.has_value(), c.reads);
    EXPECT_EQ(r.req_id, c.req_id);
  }
}

TEST(EventReader, BufferedEntryReadsATreeByEventIndex) {
  json::TextCursor cur(R"({"code":"c","message":"m"})");
  json::ValueTree tree;
  ASSERT_TRUE(json::read_value_tree(cur, tree));
  EXPECT_EQ(read_event_data(29, tree.root()).value(), TrpRpcMessage(evt::Error{.code = "c", .message = "m"}));
  EXPECT_EQ(read_event_data(8, tree.root()).error(), "missing field `action`");
  EXPECT_FALSE(read_event_data(kEventCount, tree.root()).has_value());
}

}  // namespace
}  // namespace tavo::proto::messages
