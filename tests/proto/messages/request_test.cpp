#include "proto/messages/request.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <set>
#include <thread>
#include <vector>

#include "json/writer.hpp"
#include "proto/messages/sample_records.hpp"
#include <span>

namespace tavo::proto::messages {
namespace {

using records::CropRect;
using records::DeviceMeshLease;
using json::RawJson;
using records::RemoteNodeKind;
using records::StreamQualityPreset;
using records::VideoFrameCodec;

DeviceMeshLease sample_lease() {
  return DeviceMeshLease{.lease_id = "l-1",
                         .user_id = "u-7",
                         .email = "a@example.com",
                         .device_id = "dev-1",
                         .node_kind = RemoteNodeKind::AndroidDevice,
                         .apk_flavor = std::nullopt,
                         .display_name = "Phone",
                         .os_platform = "ios",
                         .public_key_hex = "ab",
                         .policy = RawJson::parse(R"({"z":1,"a":[{"d":2,"c":3}]})").value(),
                         .issued_at_ms = 1,
                         .expires_at_ms = 2,
                         .signature_hex = "cd"};
}

struct WriteCase {
  TrpRpcRequest request;
  std::string_view plain;     // declared key order, no "req_id"
  std::string_view numbered;  // keys sorted at every level, "req_id" 7
};

// A plain array: a std::vector built from an initializer list of these variant rows makes
// the compiler's overload search explode.
const std::span<const WriteCase> write_cases() {
  static const WriteCase kCases[] = {
      {TrpRpcRequest(req::Hello{.client_id = "c-1",
                                .client_name = "My \"phone\"",
                                .client_platform = "ios",
                                .account_user_id = "u-7",
                                .pin_channel_binding_hex = "00ff",
                                .controller_pubkey_hex = "aa",
                                .trust_this_device = true,
                                .account_lease = sample_lease(),
                                .interactive_auth = true}),
       R"({"method":"hello","params":{"client_id":"c-1","client_name":"My \"phone\"","client_platform":"ios","security_pin":null,"account_token":null,"account_user_id":"u-7","pin_channel_binding_hex":"00ff","controller_pubkey_hex":"aa","trust_this_device":true,"account_lease":{"lease_id":"l-1","user_id":"u-7","email":"a@example.com","device_id":"dev-1","node_kind":"android_device","display_name":"Phone","os_platform":"ios","public_key_hex":"ab","policy":{"z":1,"a":[{"d":2,"c":3}]},"issued_at_ms":1,"expires_at_ms":2,"signature_hex":"cd"},"interactive_auth":true}})",
       R"({"method":"hello","params":{"account_lease":{"device_id":"dev-1","display_name":"Phone","email":"a@example.com","expires_at_ms":2,"issued_at_ms":1,"lease_id":"l-1","node_kind":"android_device","os_platform":"ios","policy":{"a":[{"c":3,"d":2}],"z":1},"public_key_hex":"ab","signature_hex":"cd","user_id":"u-7"},"account_token":null,"account_user_id":"u-7","client_id":"c-1","client_name":"My \"phone\"","client_platform":"ios","controller_pubkey_hex":"aa","interactive_auth":true,"pin_channel_binding_hex":"00ff","security_pin":null,"trust_this_device":true},"req_id":7})"},
      {TrpRpcRequest(req::Hello{.client_id = "c", .client_name = "n", .client_platform = "ios"}),
       R"({"method":"hello","params":{"client_id":"c","client_name":"n","client_platform":"ios","security_pin":null,"account_token":null,"interactive_auth":false}})",
       R"({"method":"hello","params":{"account_token":null,"client_id":"c","client_name":"n","client_platform":"ios","interactive_auth":false,"security_pin":null},"req_id":7})"},
      {TrpRpcRequest(req::SubmitAuth{.pin_channel_binding_hex = "beef", .trust_this_device = false}),
       R"({"method":"submit_auth","params":{"pin_channel_binding_hex":"beef","trust_this_device":false}})",
       R"({"method":"submit_auth","params":{"pin_channel_binding_hex":"beef","trust_this_device":false},"req_id":7})"},
      {TrpRpcRequest(req::ListTargets{}), R"({"method":"list_targets"})", R"({"method":"list_targets","req_id":7})"},
      {TrpRpcRequest(req::StartTarget{.target_id = "vm-1"}),
       R"({"method":"start_target","params":{"target_id":"vm-1"}})", R"({"method":"start_target","params":{"target_id":"vm-1"},"req_id":7})"},
      {TrpRpcRequest(req::StopTarget{.target_id = "vm-1"}),
       R"({"method":"stop_target","params":{"target_id":"vm-1"}})", R"({"method":"stop_target","params":{"target_id":"vm-1"},"req_id":7})"},
      {TrpRpcRequest(req::CloneTarget{.target_id = "vm-1"}),
       R"({"method":"clone_target","params":{"target_id":"vm-1","new_name":null}})", R"({"method":"clone_target","params":{"new_name":null,"target_id":"vm-1"},"req_id":7})"},
      {TrpRpcRequest(req::SubscribeStream{
           .target_id = "primary",
           .max_fps = 90,
           .accepted_codecs = {VideoFrameCodec::HevcAnnexB, VideoFrameCodec::H264AnnexB}}),
       R"({"method":"subscribe_stream","params":{"target_id":"primary","max_fps":90,"accepted_codecs":["HevcAnnexB","H264AnnexB"]}})",
       R"({"method":"subscribe_stream","params":{"accepted_codecs":["HevcAnnexB","H264AnnexB"],"max_fps":90,"target_id":"primary"},"req_id":7})"},
      {TrpRpcRequest(req::SubscribeStream{.target_id = "primary", .max_fps = 60}),
       R"({"method":"subscribe_stream","params":{"target_id":"primary","max_fps":60}})", R"({"method":"subscribe_stream","params":{"max_fps":60,"target_id":"primary"},"req_id":7})"},
      {TrpRpcRequest(req::UnsubscribeStream{}), R"({"method":"unsubscribe_stream"})", R"({"method":"unsubscribe_stream","req_id":7})"},
      {TrpRpcRequest(req::ListApps{.target_id = "vm-1"}),
       R"({"method":"list_apps","params":{"target_id":"vm-1"}})", R"({"method":"list_apps","params":{"target_id":"vm-1"},"req_id":7})"},
      {TrpRpcRequest(req::LaunchApp{.target_id = "vm-1", .package_name = "com.a", .auto_start = true}),
       R"({"method":"launch_app","params":{"target_id":"vm-1","package_name":"com.a","auto_start":true,"orientation":null}})",
       R"({"method":"launch_app","params":{"auto_start":true,"orientation":null,"package_name":"com.a","target_id":"vm-1"},"req_id":7})"},
      {TrpRpcRequest(req::EnsureAppReady{
           .target_id = "vm-1", .package_name = "com.a", .orientation = "landscape"}),
       R"({"method":"ensure_app_ready","params":{"target_id":"vm-1","package_name":"com.a","orientation":"landscape"}})",
       R"({"method":"ensure_app_ready","params":{"orientation":"landscape","package_name":"com.a","target_id":"vm-1"},"req_id":7})"},
      {TrpRpcRequest(req::UploadPackageInit{.upload_id = "up_1",
                                            .target_id = "vm-1",
                                            .file_name = "a.apk",
                                            .total_bytes = 5'000'000'000,
                                            .sha256 = "00",
                                            .auto_launch = false,
                                            .transfer_kind = "file",
                                            .mcp_origin = true}),
       R"({"method":"upload_package_init","params":{"upload_id":"up_1","target_id":"vm-1","file_name":"a.apk","total_bytes":5000000000,"sha256":"00","auto_launch":false,"transfer_kind":"file","dest_dir":null,"mcp_origin":true}})",
       R"({"method":"upload_package_init","params":{"auto_launch":false,"dest_dir":null,"file_name":"a.apk","mcp_origin":true,"sha256":"00","target_id":"vm-1","total_bytes":5000000000,"transfer_kind":"file","upload_id":"up_1"},"req_id":7})"},
      {TrpRpcRequest(req::UploadPackageChunk{
           .upload_id = "up_1", .offset = 4'294'967'296, .data_base64 = "AAEC"}),
       R"({"method":"upload_package_chunk","params":{"upload_id":"up_1","offset":4294967296,"data_base64":"AAEC"}})",
       R"({"method":"upload_package_chunk","params":{"data_base64":"AAEC","offset":4294967296,"upload_id":"up_1"},"req_id":7})"},
      {TrpRpcRequest(req::UploadPackageCommit{.upload_id = "up_1"}),
       R"({"method":"upload_package_commit","params":{"upload_id":"up_1"}})", R"({"method":"upload_package_commit","params":{"upload_id":"up_1"},"req_id":7})"},
      {TrpRpcRequest(req::ListFiles{.target_id = "display-0"}),
       R"({"method":"list_files","params":{"target_id":"display-0","path":null,"mcp_origin":false}})",
       R"({"method":"list_files","params":{"mcp_origin":false,"path":null,"target_id":"display-0"},"req_id":7})"},
      {TrpRpcRequest(req::CreateDir{.target_id = "display-0", .path = "/tmp/new dir"}),
       R"({"method":"create_dir","params":{"target_id":"display-0","path":"/tmp/new dir","mcp_origin":false}})",
       R"({"method":"create_dir","params":{"mcp_origin":false,"path":"/tmp/new dir","target_id":"display-0"},"req_id":7})"},
      {TrpRpcRequest(req::DeleteFile{.target_id = "display-0", .path = "C:\\x", .mcp_origin = true}),
       R"({"method":"delete_file","params":{"target_id":"display-0","path":"C:\\x","mcp_origin":true}})",
       R"({"method":"delete_file","params":{"mcp_origin":true,"path":"C:\\x","target_id":"display-0"},"req_id":7})"},
      {TrpRpcRequest(req::StatFile{.target_id = "display-0", .path = "/etc"}),
       R"({"method":"stat_file","params":{"target_id":"display-0","path":"/etc","mcp_origin":false}})",
       R"({"method":"stat_file","params":{"mcp_origin":false,"path":"/etc","target_id":"display-0"},"req_id":7})"},
      {TrpRpcRequest(req::DownloadFileInit{.transfer_id = "7d44f0c2-0b4e-4f43-9b7e-2f6f3c1d9a10",
                                           .target_id = "display-0",
                                           .remote_path = "/a.bin"}),
       R"({"method":"download_file_init","params":{"transfer_id":"7d44f0c2-0b4e-4f43-9b7e-2f6f3c1d9a10","target_id":"display-0","remote_path":"/a.bin","mcp_origin":false}})",
       R"({"method":"download_file_init","params":{"mcp_origin":false,"remote_path":"/a.bin","target_id":"display-0","transfer_id":"7d44f0c2-0b4e-4f43-9b7e-2f6f3c1d9a10"},"req_id":7})"},
      {TrpRpcRequest(req::DownloadFileChunk{.transfer_id = "t", .offset = 262144, .length = 262144}),
       R"({"method":"download_file_chunk","params":{"transfer_id":"t","offset":262144,"length":262144}})",
       R"({"method":"download_file_chunk","params":{"length":262144,"offset":262144,"transfer_id":"t"},"req_id":7})"},
      {TrpRpcRequest(req::DownloadFileClose{.transfer_id = "t"}),
       R"({"method":"download_file_close","params":{"transfer_id":"t"}})", R"({"method":"download_file_close","params":{"transfer_id":"t"},"req_id":7})"},
      {TrpRpcRequest(req::SetBlackoutKeepAwake{.target_id = "primary", .enabled = true}),
       R"({"method":"set_blackout_keep_awake","params":{"target_id":"primary","enabled":true}})",
       R"({"method":"set_blackout_keep_awake","params":{"enabled":true,"target_id":"primary"},"req_id":7})"},
      {TrpRpcRequest(req::GetClipboard{.target_id = "primary"}),
       R"({"method":"get_clipboard","params":{"target_id":"primary","mcp_origin":false}})",
       R"({"method":"get_clipboard","params":{"mcp_origin":false,"target_id":"primary"},"req_id":7})"},
      {TrpRpcRequest(req::GetClipboard{.target_id = "primary", .mcp_origin = true}),
       R"({"method":"get_clipboard","params":{"target_id":"primary","mcp_origin":true}})",
       R"({"method":"get_clipboard","params":{"mcp_origin":true,"target_id":"primary"},"req_id":7})"},
      {TrpRpcRequest(req::SetClipboard{.target_id = "primary",
                                       .text = "l1\n\"q\" \\ \xc3\xa9\x01\x7f"}),
       R"({"method":"set_clipboard","params":{"target_id":"primary","text":"l1\n\"q\" \\ )"
       "\xc3\xa9\\u0001\x7f"
       R"(","mcp_origin":false}})",
       R"({"method":"set_clipboard","params":{"mcp_origin":false,"target_id":"primary","text":"l1\n\"q\" \\ )"
       "\xc3\xa9\\u0001\x7f"
       R"("},"req_id":7})"},
      {TrpRpcRequest(req::SetClipboard{.target_id = "primary", .text = "x", .mcp_origin = true}),
       R"({"method":"set_clipboard","params":{"target_id":"primary","text":"x","mcp_origin":true}})",
       R"({"method":"set_clipboard","params":{"mcp_origin":true,"target_id":"primary","text":"x"},"req_id":7})"},
      {TrpRpcRequest(req::CaptureThumbnail{.target_id = "primary",
                                           .max_width = 640,
                                           .crop = CropRect{.x = 10, .y = 20, .width = 300, .height = 400}}),
       R"({"method":"capture_thumbnail","params":{"target_id":"primary","max_width":640,"crop":{"x":10,"y":20,"width":300,"height":400},"mcp_origin":false}})",
       R"({"method":"capture_thumbnail","params":{"crop":{"height":400,"width":300,"x":10,"y":20},"max_width":640,"mcp_origin":false,"target_id":"primary"},"req_id":7})"},
      {TrpRpcRequest(req::CaptureThumbnail{.target_id = "primary", .max_width = 0, .mcp_origin = true}),
       R"({"method":"capture_thumbnail","params":{"target_id":"primary","max_width":0,"mcp_origin":true}})",
       R"({"method":"capture_thumbnail","params":{"max_width":0,"mcp_origin":true,"target_id":"primary"},"req_id":7})"},
      {TrpRpcRequest(req::InspectUiTree{
           .target_id = "primary", .max_depth = 12, .max_nodes = 256, .clickable_only = true}),
       R"({"method":"inspect_ui_tree","params":{"target_id":"primary","max_depth":12,"max_nodes":256,"clickable_only":true,"mcp_origin":false}})",
       R"({"method":"inspect_ui_tree","params":{"clickable_only":true,"max_depth":12,"max_nodes":256,"mcp_origin":false,"target_id":"primary"},"req_id":7})"},
      {TrpRpcRequest(req::SetStreamQuality{.target_id = "primary", .preset = StreamQualityPreset::Ultra}),
       R"({"method":"set_stream_quality","params":{"target_id":"primary","preset":"ultra","max_fps":null,"max_height_px":null,"bitrate_kbps":null}})",
       R"({"method":"set_stream_quality","params":{"bitrate_kbps":null,"max_fps":null,"max_height_px":null,"preset":"ultra","target_id":"primary"},"req_id":7})"},
      {TrpRpcRequest(req::SetStreamQuality{.target_id = "primary",
                                           .preset = StreamQualityPreset::UltraLow,
                                           .max_fps = 30,
                                           .max_height_px = 720,
                                           .bitrate_kbps = 800,
                                           .dynamic_fps = false}),
       R"({"method":"set_stream_quality","params":{"target_id":"primary","preset":"ultra_low","max_fps":30,"max_height_px":720,"bitrate_kbps":800,"dynamic_fps":false}})",
       R"({"method":"set_stream_quality","params":{"bitrate_kbps":800,"dynamic_fps":false,"max_fps":30,"max_height_px":720,"preset":"ultra_low","target_id":"primary"},"req_id":7})"},
      {TrpRpcRequest(req::SendKeyCombo{.target_id = "primary", .combo = "Ctrl+C"}),
       R"({"method":"send_key_combo","params":{"target_id":"primary","combo":"Ctrl+C","mcp_origin":false}})",
       R"({"method":"send_key_combo","params":{"combo":"Ctrl+C","mcp_origin":false,"target_id":"primary"},"req_id":7})"},
      {TrpRpcRequest(req::SendKeyCombo{.target_id = "primary", .combo = "sleep", .mcp_origin = true}),
       R"({"method":"send_key_combo","params":{"target_id":"primary","combo":"sleep","mcp_origin":true}})",
       R"({"method":"send_key_combo","params":{"combo":"sleep","mcp_origin":true,"target_id":"primary"},"req_id":7})"},
      {TrpRpcRequest(req::SetAutoClipboard{.enabled = false}),
       R"({"method":"set_auto_clipboard","params":{"enabled":false}})", R"({"method":"set_auto_clipboard","params":{"enabled":false},"req_id":7})"},
      {TrpRpcRequest(req::SetCursorCapture{.target_id = "display-0", .capture_cursor = true}),
       R"({"method":"set_cursor_capture","params":{"target_id":"display-0","capture_cursor":true}})",
       R"({"method":"set_cursor_capture","params":{"capture_cursor":true,"target_id":"display-0"},"req_id":7})"},
      {TrpRpcRequest(req::SignOutHostAccount{}), R"({"method":"sign_out_host_account"})", R"({"method":"sign_out_host_account","req_id":7})"},
      {TrpRpcRequest(req::ListDisplayModes{.target_id = "display-0"}),
       R"({"method":"list_display_modes","params":{"target_id":"display-0"}})", R"({"method":"list_display_modes","params":{"target_id":"display-0"},"req_id":7})"},
      {TrpRpcRequest(req::SetDisplayResolution{.target_id = "display-0", .width = 0, .height = 0}),
       R"({"method":"set_display_resolution","params":{"target_id":"display-0","width":0,"height":0}})",
       R"({"method":"set_display_resolution","params":{"height":0,"target_id":"display-0","width":0},"req_id":7})"},
      {TrpRpcRequest(req::CreateVirtualDisplay{.width = 1920, .height = 1080}),
       R"({"method":"create_virtual_display","params":{"width":1920,"height":1080,"refresh_rate":0,"hi_dpi":false}})",
       R"({"method":"create_virtual_display","params":{"height":1080,"hi_dpi":false,"refresh_rate":0,"width":1920},"req_id":7})"},
      {TrpRpcRequest(req::CreateVirtualDisplay{
           .width = 2560, .height = 1440, .refresh_rate = 120, .hi_dpi = true, .name = "Side"}),
       R"({"method":"create_virtual_display","params":{"width":2560,"height":1440,"refresh_rate":120,"hi_dpi":true,"name":"Side"}})",
       R"({"method":"create_virtual_display","params":{"height":1440,"hi_dpi":true,"name":"Side","refresh_rate":120,"width":2560},"req_id":7})"},
      {TrpRpcRequest(req::RemoveVirtualDisplay{.target_id = "display-1"}),
       R"({"method":"remove_virtual_display","params":{"target_id":"display-1"}})", R"({"method":"remove_virtual_display","params":{"target_id":"display-1"},"req_id":7})"},
      {TrpRpcRequest(req::CheckTerminalEnvironment{.target_id = "host"}),
       R"({"method":"check_terminal_environment","params":{"target_id":"host"}})", R"({"method":"check_terminal_environment","params":{"target_id":"host"},"req_id":7})"},
      {TrpRpcRequest(req::VerifyTerminalAccess{
           .target_id = "host", .credential = "123456", .unlock_desktop = true}),
       R"({"method":"verify_terminal_access","params":{"target_id":"host","credential":"123456","unlock_desktop":true}})",
       R"({"method":"verify_terminal_access","params":{"credential":"123456","target_id":"host","unlock_desktop":true},"req_id":7})"},
      {TrpRpcRequest(req::OpenLocalTerminalCoView{.target_id = "host", .term_id = "term-1"}),
       R"({"method":"open_local_terminal_co_view","params":{"target_id":"host","term_id":"term-1"}})",
       R"({"method":"open_local_terminal_co_view","params":{"target_id":"host","term_id":"term-1"},"req_id":7})"},
      {TrpRpcRequest(req::ListTerminals{.target_id = "host"}),
       R"({"method":"list_terminals","params":{"target_id":"host"}})", R"({"method":"list_terminals","params":{"target_id":"host"},"req_id":7})"},
      {TrpRpcRequest(req::OpenTerminal{.target_id = "host",
                                       .shell = "zsh",
                                       .cols = 120,
                                       .rows = 40,
                                       .env = {{"LANG", "C.UTF-8"}},
                                       .persistent = false}),
       R"({"method":"open_terminal","params":{"target_id":"host","shell":"zsh","cols":120,"rows":40,"env":{"LANG":"C.UTF-8"},"persistent":false,"mcp_origin":false}})",
       R"({"method":"open_terminal","params":{"cols":120,"env":{"LANG":"C.UTF-8"},"mcp_origin":false,"persistent":false,"rows":40,"shell":"zsh","target_id":"host"},"req_id":7})"},
      {TrpRpcRequest(req::OpenTerminal{.target_id = "host", .cols = 80, .rows = 24}),
       R"({"method":"open_terminal","params":{"target_id":"host","cols":80,"rows":24,"persistent":true,"mcp_origin":false}})",
       R"({"method":"open_terminal","params":{"cols":80,"mcp_origin":false,"persistent":true,"rows":24,"target_id":"host"},"req_id":7})"},
      {TrpRpcRequest(req::AttachTerminal{.target_id = "host", .term_id = "term-1", .cols = 80, .rows = 24}),
       R"({"method":"attach_terminal","params":{"target_id":"host","term_id":"term-1","cols":80,"rows":24,"mcp_origin":false}})",
       R"({"method":"attach_terminal","params":{"cols":80,"mcp_origin":false,"rows":24,"target_id":"host","term_id":"term-1"},"req_id":7})"},
      {TrpRpcRequest(req::AttachTerminal{.target_id = "host",
                                         .term_id = "term-1",
                                         .cols = 0,
                                         .rows = 0,
                                         .known_offset = 18'446'744'073'709'551'615ULL,
                                         .mcp_origin = true}),
       R"({"method":"attach_terminal","params":{"target_id":"host","term_id":"term-1","cols":0,"rows":0,"known_offset":18446744073709551615,"mcp_origin":true}})",
       R"({"method":"attach_terminal","params":{"cols":0,"known_offset":18446744073709551615,"mcp_origin":true,"rows":0,"target_id":"host","term_id":"term-1"},"req_id":7})"},
      {TrpRpcRequest(req::DetachTerminal{.target_id = "host", .term_id = "term-1"}),
       R"({"method":"detach_terminal","params":{"target_id":"host","term_id":"term-1"}})", R"({"method":"detach_terminal","params":{"target_id":"host","term_id":"term-1"},"req_id":7})"},
      {TrpRpcRequest(req::RenameTerminal{.target_id = "host", .term_id = "term-1"}),
       R"({"method":"rename_terminal","params":{"target_id":"host","term_id":"term-1"}})", R"({"method":"rename_terminal","params":{"target_id":"host","term_id":"term-1"},"req_id":7})"},
      {TrpRpcRequest(req::CloseTerminal{.target_id = "host", .term_id = "term-1"}),
       R"({"method":"close_terminal","params":{"target_id":"host","term_id":"term-1","force_kill":false}})",
       R"({"method":"close_terminal","params":{"force_kill":false,"target_id":"host","term_id":"term-1"},"req_id":7})"},
      {TrpRpcRequest(req::ExecCommand{.req_tag = "0123456789abcdef0123456789abcdef",
                                      .target_id = "host",
                                      .command = "ls",
                                      .args = {"-la"},
                                      .cwd = "/tmp",
                                      .env = {{"B", "2"}, {"A", "1"}},
                                      .timeout_ms = 5000,
                                      .mcp_origin = true}),
       R"({"method":"exec_command","params":{"req_tag":"0123456789abcdef0123456789abcdef","target_id":"host","command":"ls","args":["-la"],"cwd":"/tmp","env":{"A":"1","B":"2"},"timeout_ms":5000,"mcp_origin":true}})",
       R"({"method":"exec_command","params":{"args":["-la"],"command":"ls","cwd":"/tmp","env":{"A":"1","B":"2"},"mcp_origin":true,"req_tag":"0123456789abcdef0123456789abcdef","target_id":"host","timeout_ms":5000},"req_id":7})"},
      {TrpRpcRequest(req::ExecCommand{.req_tag = "t", .target_id = "host", .command = "uptime"}),
       R"({"method":"exec_command","params":{"req_tag":"t","target_id":"host","command":"uptime","mcp_origin":false}})",
       R"({"method":"exec_command","params":{"command":"uptime","mcp_origin":false,"req_tag":"t","target_id":"host"},"req_id":7})"},
      {TrpRpcRequest(req::GetSystemTelemetry{.target_id = "host"}),
       R"({"method":"get_system_telemetry","params":{"target_id":"host"}})", R"({"method":"get_system_telemetry","params":{"target_id":"host"},"req_id":7})"},
      {TrpRpcRequest(req::OpenLoopbackTunnel{
           .tunnel_id = "web_1", .target_id = "host", .remote_loopback_port = 8080}),
       R"({"method":"open_loopback_tunnel","params":{"tunnel_id":"web_1","target_id":"host","remote_loopback_port":8080,"mcp_origin":false}})",
       R"({"method":"open_loopback_tunnel","params":{"mcp_origin":false,"remote_loopback_port":8080,"target_id":"host","tunnel_id":"web_1"},"req_id":7})"},
      {TrpRpcRequest(req::LoopbackTunnelWrite{.tunnel_id = "web_1", .data_base64 = "", .eof = true}),
       R"({"method":"loopback_tunnel_write","params":{"tunnel_id":"web_1","data_base64":"","eof":true}})",
       R"({"method":"loopback_tunnel_write","params":{"data_base64":"","eof":true,"tunnel_id":"web_1"},"req_id":7})"},
      {TrpRpcRequest(req::CloseLoopbackTunnel{.tunnel_id = "web_1"}),
       R"({"method":"close_loopback_tunnel","params":{"tunnel_id":"web_1"}})", R"({"method":"close_loopback_tunnel","params":{"tunnel_id":"web_1"},"req_id":7})"},
      {TrpRpcRequest(req::OpenTcpTunnel{.stream_id = 0, .target_id = "host", .remote_host = "[::1]", .remote_port = 0}),
       R"({"method":"open_tcp_tunnel","params":{"stream_id":0,"target_id":"host","remote_host":"[::1]","remote_port":0,"mcp_origin":false}})",
       R"({"method":"open_tcp_tunnel","params":{"mcp_origin":false,"remote_host":"[::1]","remote_port":0,"stream_id":0,"target_id":"host"},"req_id":7})"},
  };
  return kCases;
}

TEST(RequestWriters, WriteEachAlternativeInBothForms) {
  std::set<std::size_t> covered;
  for (const auto& c : write_cases()) {
    SCOPED_TRACE(c.plain);
    covered.insert(c.request.index());
    EXPECT_EQ(write_request_text(c.request), c.plain);
    EXPECT_EQ(write_numbered_request(c.request, 7), c.numbered);
    // Same keys, values and omissions from both writers.
    EXPECT_EQ(boost::json::parse(c.plain), boost::json::value(write_request_value(c.request)));
  }
  EXPECT_EQ(covered.size(), kRequestCount);
}

// A numbered request is written in one pass; its bytes are those of the tree serialised.
TEST(RequestWriters, NumberedRequestsAreTheSerialisedTree) {
  auto tree_text = [](const TrpRpcRequest& r, std::uint64_t id) {
    boost::json::object tree = write_request_value(r);
    tree.emplace("req_id", id);
    return json::serialize_value_text(tree);
  };
  for (const auto& c : write_cases()) {
    SCOPED_TRACE(c.numbered);
    for (const std::uint64_t id : {std::uint64_t{0}, std::uint64_t{7}, UINT64_MAX})
      EXPECT_EQ(write_numbered_request(c.request, id), tree_text(c.request, id));
  }
  const TrpRpcRequest chunk = req::UploadPackageChunk{"u\\p", UINT64_MAX, std::string(3'000'000, '/') + "="};
  EXPECT_EQ(write_numbered_request(chunk, 5), tree_text(chunk, 5));
}

// A file chunk sent as its text's head, its data where it is, and its tail gives exactly
// the bytes of the one-piece writer; data that would need escapes is never split out.
TEST(RequestWriters, ChunkPartsAroundTheDataAreTheNumberedText) {
  struct Case {
    req::UploadPackageChunk chunk;
    std::uint64_t id;
    bool split;
  };
  const std::string bulk = std::string(300'000, 'Q') + "+/==";
  const Case cases[] = {
      {{"up-1", 0, bulk}, 0, true},
      {{"u\\p\"\x01", UINT64_MAX, bulk}, UINT64_MAX, true},  // an id that needs escapes
      {{"data_base64", 7, "\"data_base64\":\"\""}, 3, false},
      {{"x", 1, ""}, 9, true},
      {{"x", 1, bulk + "\n"}, 9, false},
      {{"x", 1, std::string("ab\0c", 4)}, 9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk.upload_id);
    const auto parts = write_upload_chunk_request_parts(c.chunk, c.id);
    ASSERT_EQ(parts.has_value(), c.split);
    if (parts) EXPECT_EQ(parts->head + c.chunk.data_base64 + parts->tail, write_numbered_request(c.chunk, c.id));
  }
}

TEST(RequestWriters, NumberedFormEndsWithTheRequestIdOverItsWholeRange) {
  const TrpRpcRequest list = req::ListTargets{};
  EXPECT_EQ(write_numbered_request(list, 0), R"({"method":"list_targets","req_id":0})");
  EXPECT_EQ(write_numbered_request(list, 3), R"({"method":"list_targets","req_id":3})");
  EXPECT_EQ(write_numbered_request(req::GetClipboard{.target_id = "p"}, UINT64_MAX),
            R"({"method":"get_clipboard","params":{"mcp_origin":false,"target_id":"p"},"req_id":18446744073709551615})");
  // The plain form never carries an id, and unit alternatives have no "params" at all.
  EXPECT_EQ(write_request_value(req::SignOutHostAccount{}).size(), 1u);
}

TEST(RequestIdCounter, StartsAtZeroAndNeverRepeatsAcrossThreads) {
  RequestIdCounter ids;
  EXPECT_EQ(ids.take(), 0u);
  EXPECT_EQ(ids.take(), 1u);
  std::vector<std::uint64_t> taken[4];
  {
    std::vector<std::jthread> threads;
    for (auto& out : taken) {
      threads.emplace_back([&ids, &out] {
        for (int i = 0; i < 1000; ++i) out.push_back(ids.take());
      });
    }
  }
  std::set<std::uint64_t> all;
  for (const auto& out : taken) all.insert(out.begin(), out.end());
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.begin(), 2u);
  EXPECT_EQ(*all.rbegin(), 4001u);
}

TEST(RequestTable, TagsAreTheAlternativeNamesInSnakeCase) {
  for (std::size_t i = 0; i < kRequestCount; ++i) {
    EXPECT_EQ(kRequestMethods[i], sample::snake_case(kRequestVariantNames[i]));
  }
  EXPECT_EQ(kRequestMethods[0], "hello");
  EXPECT_EQ(kRequestMethods[49], "open_tcp_tunnel");
  EXPECT_EQ(request_variant_name(req::OpenLocalTerminalCoView{}), "OpenLocalTerminalCoView");
}

}  // namespace
}  // namespace tavo::proto::messages
