#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "proto/messages/request_reader.hpp"

namespace tavo::proto::messages {
namespace {

// Reads `params` for `method` on both paths: straight from the text (method first) and
// from the buffered value (params first).
struct BothPaths {
  Result<TrpRpcRequest> text;
  Result<TrpRpcRequest> buffered;
};

BothPaths read_both(std::string_view method, std::string_view params) {
  std::string m = "\"" + std::string(method) + "\"";
  return {read_request(R"({"method":)" + m + R"(,"params":)" + std::string(params) + "}"),
          read_request(R"({"params":)" + std::string(params) + R"(,"method":)" + m + "}")};
}

std::string without_position(const std::string& e) {
  auto at = e.rfind(" at line ");
  return at == std::string::npos ? e : e.substr(0, at);
}

struct ParamsCase {
  std::string_view method;
  std::string_view params;
  std::string_view error;  // empty: the record reads
};

// Missing, duplicate, default, null and range cases of the parameter records.
constexpr ParamsCase kParamsCases[] = {
    // hello
    {"hello", R"({"client_id":"c","client_name":"n","client_platform":"p"})", ""},
    {"hello", R"({"client_id":"c","client_name":"n","client_platform":"p","security_pin":null,"account_lease":null,"trust_this_device":null})", ""},
    {"hello", R"({})", "missing field `client_id`"},
    {"hello", R"({"client_name":"n"})", "missing field `client_id`"},
    {"hello", R"({"client_id":"c"})", "missing field `client_name`"},
    {"hello", R"({"client_id":"c","client_name":"n"})", "missing field `client_platform`"},
    {"hello", R"({"interactive_auth":false,"interactive_auth":true})", "duplicate field `interactive_auth`"},
    {"hello", R"({"client_id":"a","client_id":"b"})", "duplicate field `client_id`"},
    {"hello", R"({"interactive_auth":null})", "invalid type: null, expected a boolean"},
    {"hello", R"({"security_pin":1234})", "invalid type: integer `1234`, expected a string"},
    {"hello", R"({"account_lease":[]})", "invalid length 0, expected struct DeviceMeshLease with 13 elements"},
    {"hello", R"({"account_lease":5})", "invalid type: integer `5`, expected struct DeviceMeshLease"},
    // apk_flavor may be cut off like any defaulted field; display_name after it may not.
    {"hello", R"({"account_lease":["l","u","e","d","linux_server"]})",
     "invalid length 6, expected struct DeviceMeshLease with 13 elements"},
    {"hello", R"({"account_lease":{}})", "missing field `lease_id`"},
    {"hello", R"({"account_lease":{"node_kind":"toaster"}})",
     "unknown variant `toaster`, expected one of `tavo_vm_instance`, `android_device`, `windows_desktop`, `mac_os_desktop`, `linux_desktop`, `linux_server`, `harmony_os_mobile`, `harmony_os_desktop`"},
    {"hello", R"([])", "invalid type: sequence, expected struct variant TrpRpcRequest::Hello"},
    {"hello", R"(null)", "invalid type: null, expected struct variant TrpRpcRequest::Hello"},
    {"hello", R"("x")", "invalid type: string \"x\", expected struct variant TrpRpcRequest::Hello"},
    // submit_auth
    {"submit_auth", R"({})", "missing field `pin_channel_binding_hex`"},
    {"submit_auth", R"({"pin_channel_binding_hex":"ab","trust_this_device":1})", "invalid type: integer `1`, expected a boolean"},
    {"submit_auth", R"({"pin_channel_binding_hex":"ab","client_id":"x"})", ""},
    // targets and displays
    {"stop_target", R"({"target_id":"a","target_id":"b"})", "duplicate field `target_id`"},
    {"stop_target", R"({"Target_id":"a"})", "missing field `target_id`"},
    {"stop_target", R"({"x":[1,{"y":null}],"target_id":"a"})", ""},
    {"stop_target", R"({"target\u005fid":"a"})", ""},
    {"stop_target", R"({"target_id":5,"target_id":"a"})", "invalid type: integer `5`, expected a string"},
    {"stop_target", R"({"target_id":null})", "invalid type: null, expected a string"},
    {"clone_target", R"({"target_id":"a","new_name":null,"new_name":"b"})", "duplicate field `new_name`"},
    {"clone_target", R"({"target_id":"a","new_name":7})", "invalid type: integer `7`, expected a string"},
    {"set_display_resolution", R"({"target_id":"t","height":1})", "missing field `width`"},
    {"set_display_resolution", R"({"width":1,"height":1})", "missing field `target_id`"},
    {"set_display_resolution", R"({"target_id":"t","width":-1})", "invalid value: integer `-1`, expected u32"},
    {"set_display_resolution", R"({"target_id":"t","width":1920.0})", "invalid type: floating point `1920.0`, expected u32"},
    {"set_display_resolution", R"({"target_id":"t","width":"640"})", "invalid type: string \"640\", expected u32"},
    {"create_virtual_display", R"({"height":1})", "missing field `width`"},
    {"create_virtual_display", R"({"width":1,"height":1,"hi_dpi":null})", "invalid type: null, expected a boolean"},
    {"create_virtual_display", R"({"width":1,"height":1,"refresh_rate":null})", "invalid type: null, expected u32"},
    {"create_virtual_display", R"({"width":1,"height":1,"name":null,"target_id":"x"})", ""},
    // subscribe_stream and codecs
    {"subscribe_stream", R"({"target_id":"t"})", "missing field `max_fps`"},
    {"subscribe_stream", R"({"target_id":"t","max_fps":4294967296})", "invalid value: integer `4294967296`, expected u32"},
    {"subscribe_stream", R"({"target_id":"t","max_fps":30.0})", "invalid type: floating point `30.0`, expected u32"},
    {"subscribe_stream", R"({"target_id":"t","max_fps":60,"accepted_codecs":["hevc"]})",
     "unknown variant `hevc`, expected one of `RawRgba`, `ZlibRgba`, `H264AnnexB`, `HevcAnnexB`, `Png`, `ZlibRgb565`, `ZlibRgb565Delta`"},
    {"subscribe_stream", R"({"target_id":"t","max_fps":60,"accepted_codecs":null})", "invalid type: null, expected a sequence"},
    {"subscribe_stream", R"({"target_id":"t","max_fps":60,"accepted_codecs":[{"Png":1}]})", "invalid type: integer `1`, expected unit"},
    // apps and uploads
    {"launch_app", R"({"target_id":"t","package_name":"p"})", "missing field `auto_start`"},
    {"launch_app", R"({"target_id":"t"})", "missing field `package_name`"},
    {"upload_package_init", R"({"upload_id":"u","target_id":"t","file_name":"f","total_bytes":1,"sha256":"s"})", "missing field `auto_launch`"},
    {"upload_package_init", R"({"upload_id":"u","target_id":"t","file_name":"f","total_bytes":-1})", "invalid value: integer `-1`, expected u64"},
    {"upload_package_init", R"({"upload_id":"u","target_id":"t","file_name":"f","total_bytes":1.5})", "invalid type: floating point `1.5`, expected u64"},
    {"upload_package_init", R"({"mcp_origin":null})", "invalid type: null, expected a boolean"},
    {"upload_package_chunk", R"({"upload_id":"u"})", "missing field `offset`"},
    {"upload_package_chunk", R"({"upload_id":"u","offset":1})", "missing field `data_base64`"},
    {"upload_package_commit", R"({})", "missing field `upload_id`"},
    {"upload_package_commit", R"({"upload_id":"u","sha256":"x"})", ""},
    // files
    {"list_files", R"({"target_id":"display-0","path":5})", "invalid type: integer `5`, expected a string"},
    {"create_dir", R"({"target_id":"t"})", "missing field `path`"},
    {"delete_file", R"({"target_id":"t"})", "missing field `path`"},
    {"stat_file", R"({"target_id":"t","path":"p","mcp_origin":null})", "invalid type: null, expected a boolean"},
    {"download_file_init", R"({})", "missing field `transfer_id`"},
    {"download_file_init", R"({"transfer_id":"x","target_id":"t"})", "missing field `remote_path`"},
    {"download_file_chunk", R"({"transfer_id":"a"})", "missing field `offset`"},
    {"download_file_chunk", R"({"transfer_id":"a","length":1})", "missing field `offset`"},
    {"download_file_chunk", R"({"transfer_id":"a","offset":0,"length":4294967296})", "invalid value: integer `4294967296`, expected u32"},
    {"download_file_chunk", R"({"transfer_id":"a","offset":18446744073709551616,"length":1})",
     "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
    {"download_file_chunk", R"({"transfer_id":"a","offset":0,"length":1,"mcp_origin":true})", ""},
    {"download_file_close", R"(["a"])", "invalid type: sequence, expected struct variant TrpRpcRequest::DownloadFileClose"},
    // device control
    {"set_blackout_keep_awake", R"({"enabled":true})", "missing field `target_id`"},
    {"set_blackout_keep_awake", R"({"target_id":"t","enabled":1})", "invalid type: integer `1`, expected a boolean"},
    {"set_auto_clipboard", R"({"target_id":"t"})", "missing field `enabled`"},
    {"set_auto_clipboard", R"({"enabled":"true"})", "invalid type: string \"true\", expected a boolean"},
    {"capture_thumbnail", R"({"target_id":"t","max_width":null})", "invalid type: null, expected u32"},
    {"capture_thumbnail", R"({"target_id":"t","crop":{"x":0,"y":0,"width":1}})", "missing field `height`"},
    {"capture_thumbnail", R"({"target_id":"t","crop":[1,2,3]})", "invalid length 3, expected struct CropRect with 4 elements"},
    {"capture_thumbnail", R"({"target_id":"t","crop":true})", "invalid type: boolean `true`, expected struct CropRect"},
    {"inspect_ui_tree", R"({"target_id":"t","max_depth":256})", "invalid value: integer `256`, expected u8"},
    {"inspect_ui_tree", R"({"target_id":"t","max_nodes":65536})", "invalid value: integer `65536`, expected u16"},
    {"set_stream_quality", R"({"target_id":"t"})", "missing field `preset`"},
    {"set_stream_quality", R"({"target_id":"t","preset":"Balanced"})",
     "unknown variant `Balanced`, expected one of `auto`, `lossless`, `native`, `original`, `p2k`, `p4k`, `ultra`, `balanced`, `p1080`, `p720`, `smooth`, `low`, `ultra_low`"},
    {"set_stream_quality", R"({"target_id":"t","preset":{"p720":false}})", "invalid type: boolean `false`, expected unit"},
    // terminals and tunnels
    {"send_key_combo", R"({"target_id":"t","combo":"a","combo":"b"})", "duplicate field `combo`"},
    {"send_key_combo", R"({"target_id":"t","x":[1,2],"combo":"c"})", ""},
    {"verify_terminal_access", R"({"target_id":"t"})", "missing field `credential`"},
    {"list_terminals", R"([])", "invalid type: sequence, expected struct variant TrpRpcRequest::ListTerminals"},
    {"open_terminal", R"({"target_id":"t","cols":80,"rows":24,"persistent":null})", "invalid type: null, expected a boolean"},
    {"open_terminal", R"({"target_id":"t","cols":70000,"rows":24})", "invalid value: integer `70000`, expected u16"},
    {"open_terminal", R"({"target_id":"t"})", "missing field `cols`"},
    {"open_terminal", R"({"target_id":"t","cols":80})", "missing field `rows`"},
    {"open_terminal", R"({})", "missing field `target_id`"},
    {"open_terminal", R"({"target_id":"t","cols":80,"rows":24,"env":{"A":1}})", "invalid type: integer `1`, expected a string"},
    {"open_terminal", R"({"target_id":"t","cols":80,"rows":24,"env":null})", "invalid type: null, expected a map"},
    {"attach_terminal", R"({"target_id":"t","term_id":"x","cols":1})", "missing field `rows`"},
    {"close_terminal", R"({"target_id":"t","term_id":"x","force_kill":null})", "invalid type: null, expected a boolean"},
    {"exec_command", R"({})", "missing field `req_tag`"},
    {"exec_command", R"({"req_tag":"r","target_id":"t","command":"c","args":null})", "invalid type: null, expected a sequence"},
    {"exec_command", R"({"req_tag":"r","target_id":"t","command":"c","args":[1]})", "invalid type: integer `1`, expected a string"},
    {"exec_command", R"({"req_tag":"r","target_id":"t","command":"c","env":[]})", "invalid type: sequence, expected a map"},
    {"loopback_tunnel_write", R"({"tunnel_id":"a","data_base64":"","eof":null})", "invalid type: null, expected a boolean"},
    {"loopback_tunnel_write", R"(["a","b",false])", "invalid type: sequence, expected struct variant TrpRpcRequest::LoopbackTunnelWrite"},
    {"open_loopback_tunnel", R"({})", "missing field `tunnel_id`"},
    {"open_loopback_tunnel", R"({"tunnel_id":"a","target_id":"t"})", "missing field `remote_loopback_port`"},
    {"open_loopback_tunnel", R"({"tunnel_id":"a","target_id":"t","remote_loopback_port":65536})", "invalid value: integer `65536`, expected u16"},
    {"open_loopback_tunnel", R"({"tunnel_id":"a","target_id":"t","remote_loopback_port":-1})", "invalid value: integer `-1`, expected u16"},
    {"close_loopback_tunnel", R"({"target_id":"t"})", "missing field `tunnel_id`"},
    {"detach_terminal", R"({"term_id":"x"})", "missing field `target_id`"},
    {"open_tcp_tunnel", R"({})", "missing field `stream_id`"},
    {"open_tcp_tunnel", R"({"stream_id":0,"target_id":"t","remote_host":"h","remote_port":0,"req_id":9})", ""},
    {"get_system_telemetry", R"({"target_id":"t","mcp_origin":"yes"})", ""},
};

TEST(RequestParams, BothPathsGiveTheSameRecordOrTheSameMessage) {
  for (const auto& c : kParamsCases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.params));
    auto r = read_both(c.method, c.params);
    if (c.error.empty()) {
      ASSERT_TRUE(r.text) << r.text.error();
      ASSERT_TRUE(r.buffered) << r.buffered.error();
      EXPECT_EQ(request_method(*r.text), c.method);
      EXPECT_TRUE(*r.text == *r.buffered);
    } else {
      ASSERT_FALSE(r.text);
      ASSERT_FALSE(r.buffered);
      EXPECT_EQ(without_position(r.text.error()), c.error);
      EXPECT_EQ(without_position(r.buffered.error()), c.error);
    }
  }
}

// Where the two paths differ by design: an enumeration value that is neither a string
// nor an object with one member.
TEST(RequestParams, EnumerationFormsRefusedDifferentlyOnTheTwoPaths) {
  struct Diff {
    std::string_view params;
    std::string_view text_error;
    std::string_view buffered_error;
  };
  constexpr Diff kDiffs[] = {
      {R"({"target_id":"t","preset":null})", "expected value", "invalid type: null, expected string or map"},
      {R"({"target_id":"t","preset":[]})", "expected value", "invalid type: sequence, expected string or map"},
      {R"({"target_id":"t","preset":{}})", "expected value", "invalid value: map, expected map with a single key"},
      {R"({"target_id":"t","preset":{"p720":null,"low":null}})", "expected value",
       "invalid value: map, expected map with a single key"},
      {R"({"target_id":"t","preset":{5:null}})", "key must be a string", "key must be a string"},
  };
  for (const auto& d : kDiffs) {
    SCOPED_TRACE(d.params);
    auto r = read_both("set_stream_quality", d.params);
    ASSERT_FALSE(r.text);
    ASSERT_FALSE(r.buffered);
    EXPECT_EQ(without_position(r.text.error()), d.text_error);
    EXPECT_EQ(without_position(r.buffered.error()), d.buffered_error);
  }
  EXPECT_EQ(read_request(R"({"method":"set_stream_quality","params":{"target_id":"t","preset":null}})").error(),
            "expected value at line 1 column 67");
}

TEST(RequestParams, FillsDefaultsAndKeepsAbsentOptionalsAbsent) {
  auto hello = read_request(
      R"({"method":"hello","params":{"client_id":"c","client_name":"n","client_platform":"p"}})");
  ASSERT_TRUE(hello);
  const auto& h = std::get<req::Hello>(*hello);
  EXPECT_FALSE(h.interactive_auth);
  EXPECT_FALSE(h.security_pin || h.trust_this_device || h.account_lease);

  auto term = read_request(R"({"method":"open_terminal","params":{"target_id":"t","cols":80,"rows":24,
      "env":{"A":"1","A":"2","B":"\u00e9"}}})");
  ASSERT_TRUE(term) << term.error();
  const auto& t = std::get<req::OpenTerminal>(*term);
  EXPECT_TRUE(t.persistent);
  EXPECT_FALSE(t.mcp_origin);
  EXPECT_EQ(t.env.size(), 2u);
  EXPECT_EQ(t.env.at("A"), "2");
  EXPECT_EQ(t.env.at("B"), "\xC3\xA9");
  EXPECT_FALSE(t.custom_title || t.shell || t.cwd);

  auto quality = read_request(R"({"params":{"target_id":"t","preset":{"p720":null}},"method":"set_stream_quality"})");
  ASSERT_TRUE(quality);
  EXPECT_EQ(std::get<req::SetStreamQuality>(*quality).preset, records::StreamQualityPreset::Smooth);

  auto codecs = read_request(
      R"({"method":"subscribe_stream","params":{"target_id":"t","max_fps":60,"accepted_codecs":["HevcAnnexB",{"H264AnnexB":null},"HevcAnnexB"]}})");
  ASSERT_TRUE(codecs);
  EXPECT_EQ(std::get<req::SubscribeStream>(*codecs).accepted_codecs,
            (std::vector{records::VideoFrameCodec::HevcAnnexB, records::VideoFrameCodec::H264AnnexB,
                         records::VideoFrameCodec::HevcAnnexB}));

  auto crop = read_both("capture_thumbnail", R"({"target_id":"t","crop":[10,20,300,200]})");
  ASSERT_TRUE(crop.text);
  const auto& ct = std::get<req::CaptureThumbnail>(*crop.text);
  ASSERT_TRUE(ct.crop);
  EXPECT_EQ(ct.crop->x, 10u);
  EXPECT_EQ(ct.crop->height, 200u);
  EXPECT_EQ(ct.max_width, 0u);
  auto crop_obj = read_request(R"({"method":"capture_thumbnail","params":{"target_id":"t","crop":{"height":200,"width":300,"y":20,"x":10}}})");
  ASSERT_TRUE(crop_obj);
  EXPECT_TRUE(*crop_obj == *crop.text);

  auto big = read_request(R"({"method":"upload_package_init","params":{"upload_id":"u","target_id":"t","file_name":"f","total_bytes":18446744073709551615,"sha256":"","auto_launch":true}})");
  ASSERT_TRUE(big);
  EXPECT_EQ(std::get<req::UploadPackageInit>(*big).total_bytes, UINT64_MAX);
}

// Values are taken as given: empty texts stay empty (not absent), 0 stays 0, limits of
// meaning are the host's.
TEST(RequestParams, ReadsValuesAsGiven) {
  auto get = [](std::string_view method, std::string_view params) {
    auto r = read_both(method, params);
    EXPECT_TRUE(r.text && r.buffered && *r.text == *r.buffered);
    return r.text.value_or(TrpRpcRequest{});
  };
  auto launch = std::get<req::LaunchApp>(get("launch_app", R"({"target_id":"t","package_name":"p","auto_start":false,"orientation":""})"));
  EXPECT_EQ(launch.orientation, std::optional<std::string>(""));
  auto rename = std::get<req::RenameTerminal>(get("rename_terminal", R"({"target_id":"t","term_id":"x","custom_title":""})"));
  EXPECT_EQ(rename.custom_title, std::optional<std::string>(""));
  auto tunnel = std::get<req::OpenLoopbackTunnel>(get("open_loopback_tunnel", R"({"tunnel_id":"a","target_id":"t","remote_loopback_port":22,"ttl_secs":0})"));
  EXPECT_EQ(tunnel.ttl_secs, std::optional<std::uint32_t>(0));
  EXPECT_FALSE(tunnel.mcp_origin);
  auto no_ttl = std::get<req::OpenLoopbackTunnel>(get("open_loopback_tunnel", R"({"tunnel_id":"a","target_id":"t","remote_loopback_port":65535,"ttl_secs":null})"));
  EXPECT_FALSE(no_ttl.ttl_secs);
  auto clip = std::get<req::SetClipboard>(get("set_clipboard", R"({"target_id":"t","text":""})"));
  EXPECT_EQ(clip.text, "");
  auto kind = std::get<req::UploadPackageInit>(get("upload_package_init", R"({"upload_id":"u","target_id":"t","file_name":"f","total_bytes":0,"sha256":"abc","auto_launch":false,"transfer_kind":"FILE","mcp_origin":true})"));
  EXPECT_EQ(kind.transfer_kind, std::optional<std::string>("FILE"));
  EXPECT_TRUE(kind.mcp_origin);
  auto chunk = std::get<req::DownloadFileChunk>(get("download_file_chunk", R"({"transfer_id":"a","offset":18446744073709551615,"length":4294967295})"));
  EXPECT_EQ(chunk.offset, UINT64_MAX);
  EXPECT_EQ(chunk.length, UINT32_MAX);
  auto verify = std::get<req::VerifyTerminalAccess>(get("verify_terminal_access", R"({"target_id":"t","credential":""})"));
  EXPECT_FALSE(verify.unlock_desktop);
  auto close = std::get<req::CloseTerminal>(get("close_terminal", R"({"target_id":"t","term_id":"x"})"));
  EXPECT_FALSE(close.force_kill);
  auto display = std::get<req::CreateVirtualDisplay>(get("create_virtual_display", R"({"width":1280,"height":720})"));
  EXPECT_EQ(display.refresh_rate, 0u);
  EXPECT_FALSE(display.hi_dpi || display.name);
  auto ui = std::get<req::InspectUiTree>(get("inspect_ui_tree", R"({"target_id":"t"})"));
  EXPECT_EQ(ui.max_depth, 0);
  EXPECT_EQ(ui.max_nodes, 0);
  auto exec = std::get<req::ExecCommand>(get("exec_command", R"({"req_tag":"r","target_id":"t","command":"c","args":[]})"));
  EXPECT_TRUE(exec.args.empty() && exec.env.empty() && !exec.timeout_ms);
}

TEST(RequestParams, LeasePolicyIsKeptAsCanonicalJson) {
  constexpr std::string_view kLease =
      R"({"client_id":"c","client_name":"n","client_platform":"p","account_lease":["l","u","e","d",)"
      R"("linux_server",null,"n","o","k",{"b":[1,2.5,-3,"\u00e9"],"a":{"z":1,"y":2},"b":true},1,2,"s"]})";
  auto r = read_both("hello", kLease);
  ASSERT_TRUE(r.text) << r.text.error();
  ASSERT_TRUE(r.buffered) << r.buffered.error();
  EXPECT_TRUE(*r.text == *r.buffered);
  const auto& lease = std::get<req::Hello>(*r.text).account_lease;
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->policy.text(), R"({"a":{"y":2,"z":1},"b":true})");
  EXPECT_EQ(lease->node_kind, records::RemoteNodeKind::LinuxServer);
  // What was read survives the numbered (sorted) written form unchanged.
  auto again = read_request(write_numbered_request(*r.text, 3));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(*again == *r.text);
}

TEST(RequestParams, OverlongPositionalNestedRecordDiffersOnlyInMessage) {
  auto r = read_both("capture_thumbnail", R"({"target_id":"t","crop":[1,2,3,4,5]})");
  EXPECT_EQ(r.text.error(), "trailing characters at line 1 column 73");
  EXPECT_EQ(without_position(r.buffered.error()), "invalid length 5, expected 4 elements in sequence");
}

}  // namespace
}  // namespace tavo::proto::messages
