#pragma once
// Every event in both written forms, as the host's writers give them: the plain form
// (declared key order, no "req_id") and the numbered reply form (keys sorted at every
// level, "req_id" 7). Shared by the writer and reader tests.

#include <span>
#include <string>

#include "proto/messages/sample_records.hpp"

namespace tavo::proto::messages::sample {

// Nested records, in declared order and with keys sorted.
inline const std::string kPhoneTarget =
    R"({"id":"primary","name":"iPhone","status":"online","resolution":[1170,2532],"refresh_rate":120,"android_api":null,"capabilities":{"node_kind":"android_device","media":{"codecs":["HevcAnnexB","H264AnnexB","ZlibRgb565","ZlibRgba"],"supports_yuv444":false,"supports_audio_capture":true,"max_refresh_rate":120},"input":{"multitouch_slots":10,"hid_keyboard":true,"gamepad":true,"relative_mouse":false,"cursor_shape_sync":false},"transfer":{"clipboard_sync":true,"chunked_file_transfer":true},"android":{"silent_apk_install":false,"split_apks_install":true,"launch_package":true,"supports_root_su":false,"supports_vm_lifecycle":false,"supports_vm_hardware_ctl":false,"supports_amoled_blackout_keepawake":true},"desktop":null},"battery_percent":0})";
inline const std::string kPhoneTargetSorted =
    R"({"android_api":null,"battery_percent":0,"capabilities":{"android":{"launch_package":true,"silent_apk_install":false,"split_apks_install":true,"supports_amoled_blackout_keepawake":true,"supports_root_su":false,"supports_vm_hardware_ctl":false,"supports_vm_lifecycle":false},"desktop":null,"input":{"cursor_shape_sync":false,"gamepad":true,"hid_keyboard":true,"multitouch_slots":10,"relative_mouse":false},"media":{"codecs":["HevcAnnexB","H264AnnexB","ZlibRgb565","ZlibRgba"],"max_refresh_rate":120,"supports_audio_capture":true,"supports_yuv444":false},"node_kind":"android_device","transfer":{"chunked_file_transfer":true,"clipboard_sync":true}},"id":"primary","name":"iPhone","refresh_rate":120,"resolution":[1170,2532],"status":"online"})";
inline const std::string kDesktopTarget =
    R"({"id":"display-0","name":"box · Display 1","status":"online","resolution":[1920,1080],"refresh_rate":60,"android_api":null,"capabilities":{"node_kind":"linux_desktop","media":{"codecs":["HevcAnnexB","H264AnnexB","ZlibRgb565","ZlibRgba","RawRgba"],"supports_yuv444":false,"supports_audio_capture":false,"max_refresh_rate":60},"input":{"multitouch_slots":0,"hid_keyboard":true,"gamepad":false,"relative_mouse":true,"cursor_shape_sync":true},"transfer":{"clipboard_sync":true,"chunked_file_transfer":true},"android":null,"desktop":{"monitor_count":1,"supports_session_lock":true,"supports_uac_elevation":false,"is_virtual":false,"supports_virtual_display":true},"terminal":{"pty_backend":"unix_pty","available_shells":["bash","zsh","sh"],"default_shell":"bash","supports_session_persistence":true,"supports_exec_command":true,"supports_loopback_tunnel":true,"filesystem_scope":"user_home","mux_available":false,"supports_local_co_view":true,"supports_tcp_tunnel":true,"tcp_tunnel_scope":"routable","known_paths":{"home":"/home/u","desktop":"/home/u/Desktop","downloads":"/home/u/Downloads","temp":"/tmp"}},"mcp":{"mcp_allowed":false,"allow_terminal_exec":false,"allow_file_read":false,"allow_file_write":false,"allow_screen_capture":false,"allow_gui_input":false,"supports_input_ack":true,"supports_a11y_tree":false,"supports_system_lock":true,"supports_unlock_channel":false,"supports_action_sequence":true}}})";
inline const std::string kDesktopTargetSorted =
    R"({"android_api":null,"capabilities":{"android":null,"desktop":{"is_virtual":false,"monitor_count":1,"supports_session_lock":true,"supports_uac_elevation":false,"supports_virtual_display":true},"input":{"cursor_shape_sync":true,"gamepad":false,"hid_keyboard":true,"multitouch_slots":0,"relative_mouse":true},"mcp":{"allow_file_read":false,"allow_file_write":false,"allow_gui_input":false,"allow_screen_capture":false,"allow_terminal_exec":false,"mcp_allowed":false,"supports_a11y_tree":false,"supports_action_sequence":true,"supports_input_ack":true,"supports_system_lock":true,"supports_unlock_channel":false},"media":{"codecs":["HevcAnnexB","H264AnnexB","ZlibRgb565","ZlibRgba","RawRgba"],"max_refresh_rate":60,"supports_audio_capture":false,"supports_yuv444":false},"node_kind":"linux_desktop","terminal":{"available_shells":["bash","zsh","sh"],"default_shell":"bash","filesystem_scope":"user_home","known_paths":{"desktop":"/home/u/Desktop","downloads":"/home/u/Downloads","home":"/home/u","temp":"/tmp"},"mux_available":false,"pty_backend":"unix_pty","supports_exec_command":true,"supports_local_co_view":true,"supports_loopback_tunnel":true,"supports_session_persistence":true,"supports_tcp_tunnel":true,"tcp_tunnel_scope":"routable"},"transfer":{"chunked_file_transfer":true,"clipboard_sync":true}},"id":"display-0","name":"box · Display 1","refresh_rate":60,"resolution":[1920,1080],"status":"online"})";
inline const std::string kTerminal =
    R"({"term_id":"term-0123456789ab","osc_title":"","shell":"bash","foreground_cmd":"bash","cwd":"/home/u","pid":4242,"cols":80,"rows":24,"state":"idle_shell","current_offset":1024,"bell_pending":false,"created_at_ms":1700000000000,"attached_viewers":1})";
inline const std::string kTerminalSorted =
    R"({"attached_viewers":1,"bell_pending":false,"cols":80,"created_at_ms":1700000000000,"current_offset":1024,"cwd":"/home/u","foreground_cmd":"bash","osc_title":"","pid":4242,"rows":24,"shell":"bash","state":"idle_shell","term_id":"term-0123456789ab"})";
inline const std::string kProfile =
    R"({"revision":1,"profile_label":"balanced_default","updated_at_ms":0,"enable_ipv6_direct":true,"enable_cgnat_direct":true,"enable_stun_discovery":true,"stun_servers":["stun.cloudflare.com:3478","stun.nextcloud.com:3478","stun.sipgate.net:3478"],"stun_timeout_ms":140,"enable_udp_hole_punch":true,"enable_tcp_simul_open":true,"enable_upnp_portmap":false,"force_relay_only":false,"lan_probe_timeout_ms":650,"wan_probe_timeout_ms":1200,"lan_head_start_ms":260,"ipv6_head_start_ms":340,"wan_ipv4_head_start_ms":240,"relay_p2p_tiebreak_ms":400,"enable_trp_udp_lan":true,"enable_trp_udp_wan":true,"enable_relay_udp":true,"relay_parallel_lanes":4,"fec_enabled":true,"wan_max_inflight_kb":640,"lan_default_fps":60,"wan_p2p_default_fps":60,"relay_default_fps":60,"lan_auto_bitrate_kbps":20000,"wan_p2p_auto_bitrate_kbps":12000,"relay_auto_bitrate_kbps":6000,"wan_max_height_px":1080,"relay_max_height_px":1080,"multi_viewer_fps_cap":60,"win_prefer_hw_mft":true})";
inline const std::string kProfileSorted =
    R"({"enable_cgnat_direct":true,"enable_ipv6_direct":true,"enable_relay_udp":true,"enable_stun_discovery":true,"enable_tcp_simul_open":true,"enable_trp_udp_lan":true,"enable_trp_udp_wan":true,"enable_udp_hole_punch":true,"enable_upnp_portmap":false,"fec_enabled":true,"force_relay_only":false,"ipv6_head_start_ms":340,"lan_auto_bitrate_kbps":20000,"lan_default_fps":60,"lan_head_start_ms":260,"lan_probe_timeout_ms":650,"multi_viewer_fps_cap":60,"profile_label":"balanced_default","relay_auto_bitrate_kbps":6000,"relay_default_fps":60,"relay_max_height_px":1080,"relay_p2p_tiebreak_ms":400,"relay_parallel_lanes":4,"revision":1,"stun_servers":["stun.cloudflare.com:3478","stun.nextcloud.com:3478","stun.sipgate.net:3478"],"stun_timeout_ms":140,"updated_at_ms":0,"wan_ipv4_head_start_ms":240,"wan_max_height_px":1080,"wan_max_inflight_kb":640,"wan_p2p_auto_bitrate_kbps":12000,"wan_p2p_default_fps":60,"wan_probe_timeout_ms":1200,"win_prefer_hw_mft":true})";

struct EventCase {
  TrpRpcMessage message;
  std::string plain;     // declared key order, no "req_id"
  std::string numbered;  // keys sorted at every level, "req_id" 7
};

// A plain array: a std::vector built from an initializer list of these variant rows makes
// the compiler's overload search explode.
inline std::span<const EventCase> event_cases() {
  static const EventCase kCases[] = {
      {TrpRpcMessage(welcome()),
       R"({"event":"welcome","data":{"host_id":"h-1","host_name":"Mac","host_platform":"macos","protocol_version":1,"targets":[)" +
           kPhoneTarget +
           R"(],"udp_port":17583,"udp_key_hex":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","reconnect_ticket":"rt-secret-ticket-value","network_profile":)" +
           kProfile +
           R"(,"host_identity_pubkey_hex":"ab","host_transcript_sig_hex":"cd","trusted_device_enrolled":true}})",
       R"({"data":{"host_id":"h-1","host_identity_pubkey_hex":"ab","host_name":"Mac","host_platform":"macos","host_transcript_sig_hex":"cd","network_profile":)" +
           kProfileSorted +
           R"(,"protocol_version":1,"reconnect_ticket":"rt-secret-ticket-value","targets":[)" +
           kPhoneTargetSorted +
           R"(],"trusted_device_enrolled":true,"udp_key_hex":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","udp_port":17583},"event":"welcome","req_id":7})"},
      {TrpRpcMessage(evt::Welcome{
           .host_id = "h", .host_name = "n", .host_platform = "ios", .protocol_version = 1}),
       R"({"event":"welcome","data":{"host_id":"h","host_name":"n","host_platform":"ios","protocol_version":1,"targets":[],"trusted_device_enrolled":false}})",
       R"({"data":{"host_id":"h","host_name":"n","host_platform":"ios","protocol_version":1,"targets":[],"trusted_device_enrolled":false},"event":"welcome","req_id":7})"},
      {TrpRpcMessage(evt::AuthPending{.host_id = "h",
                                      .host_name = "n",
                                      .request_id = "r-1",
                                      .timeout_secs = 60,
                                      .credential_accepted = true,
                                      .manual_approval_active = true}),
       R"({"event":"auth_pending","data":{"host_id":"h","host_name":"n","request_id":"r-1","timeout_secs":60,"credential_accepted":true,"manual_approval_active":true}})",
       R"({"data":{"credential_accepted":true,"host_id":"h","host_name":"n","manual_approval_active":true,"request_id":"r-1","timeout_secs":60},"event":"auth_pending","req_id":7})"},
      {TrpRpcMessage(evt::TargetsSnapshot{.targets = {phone_target(), desktop_target()}}),
       R"({"event":"targets_snapshot","data":{"targets":[)" + kPhoneTarget + "," + kDesktopTarget +
           "]}}",
       R"({"data":{"targets":[)" + kPhoneTargetSorted + "," + kDesktopTargetSorted +
           R"(]},"event":"targets_snapshot","req_id":7})"},
      {TrpRpcMessage(evt::TargetsSnapshot{}), R"({"event":"targets_snapshot","data":{"targets":[]}})",
       R"({"data":{"targets":[]},"event":"targets_snapshot","req_id":7})"},
      {TrpRpcMessage(evt::AppsList{
           .target_id = "vm-1",
           .apps = {{.package_name = "com.a",
                     .label = "A",
                     .version_name = "1.0",
                     .is_game = true,
                     .recommended_orientation = "landscape",
                     .icon_data_url = "data:image/png;base64,AA=="},
                    {.package_name = "com.b",
                     .label = "B",
                     .version_name = "2",
                     .recommended_orientation = "portrait"}}}),
       R"({"event":"apps_list","data":{"target_id":"vm-1","apps":[{"package_name":"com.a","label":"A","version_name":"1.0","is_game":true,"recommended_orientation":"landscape","icon_data_url":"data:image/png;base64,AA=="},{"package_name":"com.b","label":"B","version_name":"2","is_game":false,"recommended_orientation":"portrait"}]}})",
       R"({"data":{"apps":[{"icon_data_url":"data:image/png;base64,AA==","is_game":true,"label":"A","package_name":"com.a","recommended_orientation":"landscape","version_name":"1.0"},{"is_game":false,"label":"B","package_name":"com.b","recommended_orientation":"portrait","version_name":"2"}],"target_id":"vm-1"},"event":"apps_list","req_id":7})"},
      {TrpRpcMessage(evt::AppLaunchProgress{.stage = "booting_vm", .progress_pct = 35}),
       R"({"event":"app_launch_progress","data":{"target_id":"","package_name":"","stage":"booting_vm","progress_pct":35}})",
       R"({"data":{"package_name":"","progress_pct":35,"stage":"booting_vm","target_id":""},"event":"app_launch_progress","req_id":7})"},
      {TrpRpcMessage(evt::UploadReady{.upload_id = "up_1", .instant_dedup_hit = true}),
       R"({"event":"upload_ready","data":{"upload_id":"up_1","instant_dedup_hit":true}})", R"({"data":{"instant_dedup_hit":true,"upload_id":"up_1"},"event":"upload_ready","req_id":7})"},
      {TrpRpcMessage(evt::UploadAck{.upload_id = "up_1", .received_bytes = 5'000'000'000}),
       R"({"event":"upload_ack","data":{"upload_id":"up_1","received_bytes":5000000000}})", R"({"data":{"received_bytes":5000000000,"upload_id":"up_1"},"event":"upload_ack","req_id":7})"},
      {TrpRpcMessage(evt::InstallStatus{
           .upload_id = "up_1", .target_id = "vm-1", .status = "failed", .detail = "bad apk"}),
       R"({"event":"install_status","data":{"upload_id":"up_1","target_id":"vm-1","package_name":null,"status":"failed","detail":"bad apk"}})",
       R"({"data":{"detail":"bad apk","package_name":null,"status":"failed","target_id":"vm-1","upload_id":"up_1"},"event":"install_status","req_id":7})"},
      {TrpRpcMessage(evt::ActionOk{.action = "set_auto_clipboard", .detail = "enabled"}),
       R"({"event":"action_ok","data":{"action":"set_auto_clipboard","detail":"enabled"}})", R"({"data":{"action":"set_auto_clipboard","detail":"enabled"},"event":"action_ok","req_id":7})"},
      {TrpRpcMessage(evt::ClipboardData{.target_id = "primary", .text = "a\tb\u2028c"}),
       R"({"event":"clipboard_data","data":{"target_id":"primary","text":"a\tb)"
       "\u2028"
       R"(c"}})",
       R"({"data":{"target_id":"primary","text":"a\tb)"
       "\u2028"
       R"(c"},"event":"clipboard_data","req_id":7})"},
      {TrpRpcMessage(evt::ThumbnailFrame{.target_id = "primary",
                                         .width = 320,
                                         .height = 180,
                                         .png_base64 = "iVBORw0KGgo=",
                                         .source_width = 1920,
                                         .source_height = 1080,
                                         .frame_seq = 42,
                                         .dhash64 = 18'446'744'073'709'551'615ULL}),
       R"({"event":"thumbnail_frame","data":{"target_id":"primary","width":320,"height":180,"png_base64":"iVBORw0KGgo=","source_width":1920,"source_height":1080,"frame_seq":42,"dhash64":18446744073709551615}})",
       R"({"data":{"dhash64":18446744073709551615,"frame_seq":42,"height":180,"png_base64":"iVBORw0KGgo=","source_height":1080,"source_width":1920,"target_id":"primary","width":320},"event":"thumbnail_frame","req_id":7})"},
      {TrpRpcMessage(evt::ThumbnailFrame{.target_id = "primary", .width = 1, .height = 1}),
       R"({"event":"thumbnail_frame","data":{"target_id":"primary","width":1,"height":1,"png_base64":"","source_width":0,"source_height":0,"frame_seq":0}})",
       R"({"data":{"frame_seq":0,"height":1,"png_base64":"","source_height":0,"source_width":0,"target_id":"primary","width":1},"event":"thumbnail_frame","req_id":7})"},
      {TrpRpcMessage(evt::UiTreeSnapshot{
           .target_id = "display-0",
           .root_window = "Finder",
           .monitor_width = 1920,
           .monitor_height = 1080,
           .nodes = {{.id = "n1", .role = "button", .title = "OK", .bounds = {-5, 10, 80, 24},
                      .enabled = true, .clickable = true, .depth = 255},
                     {.id = "n2", .role = "text", .bounds = {0, 0, 0, 0}}},
           .truncated = true}),
       R"({"event":"ui_tree_snapshot","data":{"target_id":"display-0","root_window":"Finder","monitor_width":1920,"monitor_height":1080,"nodes":[{"id":"n1","role":"button","title":"OK","bounds":[-5,10,80,24],"enabled":true,"focused":false,"clickable":true,"depth":255},{"id":"n2","role":"text","bounds":[0,0,0,0],"enabled":false,"focused":false,"clickable":false,"depth":0}],"truncated":true}})",
       R"({"data":{"monitor_height":1080,"monitor_width":1920,"nodes":[{"bounds":[-5,10,80,24],"clickable":true,"depth":255,"enabled":true,"focused":false,"id":"n1","role":"button","title":"OK"},{"bounds":[0,0,0,0],"clickable":false,"depth":0,"enabled":false,"focused":false,"id":"n2","role":"text"}],"root_window":"Finder","target_id":"display-0","truncated":true},"event":"ui_tree_snapshot","req_id":7})"},
      {TrpRpcMessage(evt::FilesList{
           .target_id = "display-0",
           .current_path = "/home/u",
           .parent_path = "/home",
           .entries = {{.name = "a.txt", .path = "/home/u/a.txt", .size_bytes = 12, .modified_ms = 1700000000000},
                       {.name = "d", .path = "/home/u/d", .is_dir = true}}}),
       R"({"event":"files_list","data":{"target_id":"display-0","current_path":"/home/u","parent_path":"/home","entries":[{"name":"a.txt","path":"/home/u/a.txt","is_dir":false,"size_bytes":12,"modified_ms":1700000000000},{"name":"d","path":"/home/u/d","is_dir":true,"size_bytes":0,"modified_ms":0}]}})",
       R"({"data":{"current_path":"/home/u","entries":[{"is_dir":false,"modified_ms":1700000000000,"name":"a.txt","path":"/home/u/a.txt","size_bytes":12},{"is_dir":true,"modified_ms":0,"name":"d","path":"/home/u/d","size_bytes":0}],"parent_path":"/home","target_id":"display-0"},"event":"files_list","req_id":7})"},
      {TrpRpcMessage(evt::FilesList{.target_id = "display-0", .current_path = "/"}),
       R"({"event":"files_list","data":{"target_id":"display-0","current_path":"/","entries":[]}})",
       R"({"data":{"current_path":"/","entries":[],"target_id":"display-0"},"event":"files_list","req_id":7})"},
      {TrpRpcMessage(evt::DownloadReady{
           .transfer_id = "t", .file_name = "a.bin", .total_bytes = 600000, .sha256 = "e3b0"}),
       R"({"event":"download_ready","data":{"transfer_id":"t","file_name":"a.bin","total_bytes":600000,"sha256":"e3b0"}})",
       R"({"data":{"file_name":"a.bin","sha256":"e3b0","total_bytes":600000,"transfer_id":"t"},"event":"download_ready","req_id":7})"},
      {TrpRpcMessage(evt::DownloadChunk{
           .transfer_id = "t", .offset = 524288, .eof = true, .data_base64 = "AAAA"}),
       R"({"event":"download_chunk","data":{"transfer_id":"t","offset":524288,"eof":true,"data_base64":"AAAA"}})",
       R"({"data":{"data_base64":"AAAA","eof":true,"offset":524288,"transfer_id":"t"},"event":"download_chunk","req_id":7})"},
      {TrpRpcMessage(evt::DisplayModes{.target_id = "primary",
                                       .current = {1080, 2400},
                                       .original = {1080, 2400},
                                       .modes = {{.width = 1080, .height = 2400, .is_native = true}}}),
       R"({"event":"display_modes","data":{"target_id":"primary","current":[1080,2400],"original":[1080,2400],"modes":[{"width":1080,"height":2400,"is_native":true}]}})",
       R"({"data":{"current":[1080,2400],"modes":[{"height":2400,"is_native":true,"width":1080}],"original":[1080,2400],"target_id":"primary"},"event":"display_modes","req_id":7})"},
      {TrpRpcMessage(evt::TerminalEnvironment{.target_id = "host",
                                              .mux_backend = "disabled",
                                              .user_logged_in = true,
                                              .os_platform = "ios",
                                              .hint = "PERM_TERMINAL_DISABLED"}),
       R"({"event":"terminal_environment","data":{"target_id":"host","ready":false,"mux_backend":"disabled","available_shells":[],"default_shell":"","user_logged_in":true,"screen_locked":false,"access_verified":false,"supports_local_co_view":false,"os_platform":"ios","hint":"PERM_TERMINAL_DISABLED"}})",
       R"({"data":{"access_verified":false,"available_shells":[],"default_shell":"","hint":"PERM_TERMINAL_DISABLED","mux_backend":"disabled","os_platform":"ios","ready":false,"screen_locked":false,"supports_local_co_view":false,"target_id":"host","user_logged_in":true},"event":"terminal_environment","req_id":7})"},
      {TrpRpcMessage(evt::TerminalEnvironment{.target_id = "host",
                                              .ready = true,
                                              .mux_backend = "tmux",
                                              .mux_version = "3.3a",
                                              .available_shells = {"bash", "zsh"},
                                              .default_shell = "bash",
                                              .user_logged_in = true,
                                              .os_platform = "linux"}),
       R"({"event":"terminal_environment","data":{"target_id":"host","ready":true,"mux_backend":"tmux","mux_version":"3.3a","available_shells":["bash","zsh"],"default_shell":"bash","user_logged_in":true,"screen_locked":false,"access_verified":false,"supports_local_co_view":false,"os_platform":"linux"}})",
       R"({"data":{"access_verified":false,"available_shells":["bash","zsh"],"default_shell":"bash","mux_backend":"tmux","mux_version":"3.3a","os_platform":"linux","ready":true,"screen_locked":false,"supports_local_co_view":false,"target_id":"host","user_logged_in":true},"event":"terminal_environment","req_id":7})"},
      {TrpRpcMessage(evt::TerminalAccessResult{.target_id = "host",
                                               .attempts_used = 5,
                                               .max_attempts = 5,
                                               .message = "TERM_VERIFY_RATE_LIMITED"}),
       R"({"event":"terminal_access_result","data":{"target_id":"host","verified":false,"attempts_used":5,"max_attempts":5,"message":"TERM_VERIFY_RATE_LIMITED"}})",
       R"({"data":{"attempts_used":5,"max_attempts":5,"message":"TERM_VERIFY_RATE_LIMITED","target_id":"host","verified":false},"event":"terminal_access_result","req_id":7})"},
      {TrpRpcMessage(evt::TerminalAttached{.target_id = "host",
                                           .summary = terminal(),
                                           .term_num = 3,
                                           .hydrate_mode = "delta",
                                           .payload_base64 = "G1sy"}),
       R"({"event":"terminal_attached","data":{"target_id":"host","summary":)" + kTerminal +
           R"(,"term_num":3,"hydrate_mode":"delta","payload_base64":"G1sy"}})",
       R"({"data":{"hydrate_mode":"delta","payload_base64":"G1sy","summary":)" + kTerminalSorted +
           R"(,"target_id":"host","term_num":3},"event":"terminal_attached","req_id":7})"},
      {TrpRpcMessage(evt::TerminalsSnapshot{.target_id = "host", .sessions = {terminal()}}),
       R"({"event":"terminals_snapshot","data":{"target_id":"host","sessions":[)" + kTerminal + "]}}",
       R"({"data":{"sessions":[)" + kTerminalSorted +
           R"(],"target_id":"host"},"event":"terminals_snapshot","req_id":7})"},
      {TrpRpcMessage(evt::TerminalsSnapshot{
           .target_id = "host",
           .sessions = {{.term_id = "t2", .custom_title = "build", .shell = "zsh", .state = "exited",
                         .exit_code = -1}}}),
       R"({"event":"terminals_snapshot","data":{"target_id":"host","sessions":[{"term_id":"t2","custom_title":"build","osc_title":"","shell":"zsh","foreground_cmd":"","cwd":"","pid":0,"cols":0,"rows":0,"state":"exited","exit_code":-1,"current_offset":0,"bell_pending":false,"created_at_ms":0,"attached_viewers":0}]}})",
       R"({"data":{"sessions":[{"attached_viewers":0,"bell_pending":false,"cols":0,"created_at_ms":0,"current_offset":0,"custom_title":"build","cwd":"","exit_code":-1,"foreground_cmd":"","osc_title":"","pid":0,"rows":0,"shell":"zsh","state":"exited","term_id":"t2"}],"target_id":"host"},"event":"terminals_snapshot","req_id":7})"},
      {TrpRpcMessage(evt::TerminalExited{
           .target_id = "host", .term_id = "term-1", .term_num = 2, .reason = "closed"}),
       R"({"event":"terminal_exited","data":{"target_id":"host","term_id":"term-1","term_num":2,"reason":"closed"}})",
       R"({"data":{"reason":"closed","target_id":"host","term_id":"term-1","term_num":2},"event":"terminal_exited","req_id":7})"},
      {TrpRpcMessage(evt::ExecCommandResult{.req_tag = "tag",
                                            .exit_code = 0,
                                            .timed_out = true,
                                            .stdout_text = "out\n",
                                            .stderr_text = "",
                                            .truncated = false,
                                            .duration_ms = 30000}),
       R"({"event":"exec_command_result","data":{"req_tag":"tag","exit_code":0,"timed_out":true,"stdout":"out\n","stderr":"","truncated":false,"duration_ms":30000}})",
       R"({"data":{"duration_ms":30000,"exit_code":0,"req_tag":"tag","stderr":"","stdout":"out\n","timed_out":true,"truncated":false},"event":"exec_command_result","req_id":7})"},
      {TrpRpcMessage(evt::SystemTelemetry{.target_id = "host", .telemetry = telemetry(12.5f)}),
       R"({"event":"system_telemetry","data":{"target_id":"host","telemetry":{"os_name":"ios","arch":"aarch64","hostname":"tavo-host","uptime_secs":0,"cpu_cores":6,"cpu_usage_pct":12.5,"mem_total_bytes":0,"mem_used_bytes":0,"disk_total_bytes":0,"disk_free_bytes":0,"active_terminals":2,"screen_locked":false}}})",
       // The tree holds a double, which Boost.JSON writes in exponent form.
       R"({"data":{"target_id":"host","telemetry":{"active_terminals":2,"arch":"aarch64","cpu_cores":6,"cpu_usage_pct":12.5,"disk_free_bytes":0,"disk_total_bytes":0,"hostname":"tavo-host","mem_total_bytes":0,"mem_used_bytes":0,"os_name":"ios","screen_locked":false,"uptime_secs":0}},"event":"system_telemetry","req_id":7})"},
      {TrpRpcMessage(evt::LoopbackTunnelOpened{.tunnel_id = "web_1", .remote_loopback_port = 8080}),
       R"({"event":"loopback_tunnel_opened","data":{"tunnel_id":"web_1","remote_loopback_port":8080}})",
       R"({"data":{"remote_loopback_port":8080,"tunnel_id":"web_1"},"event":"loopback_tunnel_opened","req_id":7})"},
      {TrpRpcMessage(evt::LoopbackTunnelData{.tunnel_id = "web_1", .data_base64 = "", .eof = true}),
       R"({"event":"loopback_tunnel_data","data":{"tunnel_id":"web_1","data_base64":"","eof":true}})",
       R"({"data":{"data_base64":"","eof":true,"tunnel_id":"web_1"},"event":"loopback_tunnel_data","req_id":7})"},
      {TrpRpcMessage(evt::LoopbackTunnelClosed{.tunnel_id = "web_1", .reason = "ttl_expired"}),
       R"({"event":"loopback_tunnel_closed","data":{"tunnel_id":"web_1","reason":"ttl_expired"}})",
       R"({"data":{"reason":"ttl_expired","tunnel_id":"web_1"},"event":"loopback_tunnel_closed","req_id":7})"},
      {TrpRpcMessage(evt::FileStat{.target_id = "display-0", .exists = false}),
       R"({"event":"file_stat","data":{"target_id":"display-0","exists":false}})", R"({"data":{"exists":false,"target_id":"display-0"},"event":"file_stat","req_id":7})"},
      {TrpRpcMessage(evt::FileStat{.target_id = "display-0",
                                   .exists = true,
                                   .entry = records::RemoteFileEntry{.name = "etc", .path = "/etc", .is_dir = true}}),
       R"({"event":"file_stat","data":{"target_id":"display-0","exists":true,"entry":{"name":"etc","path":"/etc","is_dir":true,"size_bytes":0,"modified_ms":0}}})",
       R"({"data":{"entry":{"is_dir":true,"modified_ms":0,"name":"etc","path":"/etc","size_bytes":0},"exists":true,"target_id":"display-0"},"event":"file_stat","req_id":7})"},
      {TrpRpcMessage(evt::TcpTunnelOpened{.stream_id = 9, .resolved_addr = "[::1]:22"}),
       R"({"event":"tcp_tunnel_opened","data":{"stream_id":9,"resolved_addr":"[::1]:22"}})", R"({"data":{"resolved_addr":"[::1]:22","stream_id":9},"event":"tcp_tunnel_opened","req_id":7})"},
      {TrpRpcMessage(evt::SessionKicked{.reason_code = "host_stopped", .message = "bye"}),
       R"({"event":"session_kicked","data":{"reason_code":"host_stopped","message":"bye"}})", R"({"data":{"message":"bye","reason_code":"host_stopped"},"event":"session_kicked","req_id":7})"},
      {TrpRpcMessage(evt::Error{.code = "manual_rejected",
                                .message = "被控端已拒绝或超时未确认本次远控申请"}),
       R"({"event":"error","data":{"code":"manual_rejected","message":"被控端已拒绝或超时未确认本次远控申请"}})",
       R"({"data":{"code":"manual_rejected","message":"被控端已拒绝或超时未确认本次远控申请"},"event":"error","req_id":7})"},
  };
  return kCases;
}

}  // namespace tavo::proto::messages::sample
