#include "proto/records/capabilities.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>

#include "json/writer.hpp"
#include "proto/records/record_forms.hpp"

namespace tavo::proto::records {
namespace {

using records_test::text_of;

using Kind = RemoteNodeKind;

// One line per preset: the fields the presets set, in table order.
std::string summary(const TargetCapabilities& c) {
  auto b = [](bool v) { return v ? "1" : "0"; };
  std::string s(json::enum_name(c.node_kind));
  s += " codecs=" + std::to_string(c.media.codecs.size());
  s += std::string(" yuv=") + b(c.media.supports_yuv444) + " audio=" + b(c.media.supports_audio_capture);
  s += " hz=" + std::to_string(c.media.max_refresh_rate);
  s += " touch=" + std::to_string(c.input.multitouch_slots);
  s += std::string(" kb=") + b(c.input.hid_keyboard) + " pad=" + b(c.input.gamepad) +
       " rel=" + b(c.input.relative_mouse) + " cur=" + b(c.input.cursor_shape_sync);
  s += std::string(" clip=") + b(c.transfer.clipboard_sync) + " chunk=" + b(c.transfer.chunked_file_transfer);
  if (c.android) {
    const auto& a = *c.android;
    s += std::string(" android=") + b(a.silent_apk_install) + b(a.split_apks_install) +
         b(a.launch_package) + b(a.supports_root_su) + b(a.supports_vm_lifecycle) +
         b(a.supports_vm_hardware_ctl) + b(a.supports_amoled_blackout_keepawake);
  }
  if (c.desktop) {
    const auto& d = *c.desktop;
    s += " desktop=" + std::to_string(d.monitor_count) + b(d.supports_session_lock) +
         b(d.supports_uac_elevation) + b(d.is_virtual) + b(d.supports_virtual_display);
  }
  if (c.terminal) s += " terminal=" + c.terminal->filesystem_scope;
  if (c.mcp) {
    const auto& m = *c.mcp;
    s += std::string(" mcp=") + b(m.mcp_allowed) + b(m.allow_terminal_exec) + b(m.allow_file_read) +
         b(m.allow_file_write) + b(m.allow_screen_capture) + b(m.allow_gui_input) +
         b(m.supports_input_ack) + b(m.supports_a11y_tree) + b(m.supports_system_lock) +
         b(m.supports_unlock_channel) + b(m.supports_action_sequence) +
         (m.missing_permissions_hint ? "+" + *m.missing_permissions_hint : "");
  }
  return s;
}

TEST(CapabilityPresets, SetTheTabledValues) {
  McpTargetCapabilities all_on{true, true, true, true, true, true, true, true, true, true, true,
                               "grant Files"};
  struct Case {
    TargetCapabilities caps;
    std::string_view summary;
  };
  const Case cases[] = {
      // Headless Linux desktop: no video, keyboard or pointer; one monitor; virtual displays.
      {TargetCapabilities::for_desktop_host(Kind::LinuxDesktop, 0, 0),
       "linux_desktop codecs=0 yuv=0 audio=0 hz=0 touch=0 kb=0 pad=0 rel=0 cur=0 clip=1 chunk=1 "
       "desktop=11001 terminal=user_home mcp=00000010101"},
      // Refresh 0 stays 0 but only "linux_desktop" is headless.
      {TargetCapabilities::for_desktop_host(Kind::WindowsDesktop, 3, 0),
       "windows_desktop codecs=5 yuv=0 audio=1 hz=0 touch=0 kb=1 pad=0 rel=1 cur=1 clip=1 chunk=1 "
       "desktop=31101 terminal=user_home mcp=00000010101"},
      {TargetCapabilities::for_desktop_host(Kind::MacOsDesktop, 1, 200),
       "mac_os_desktop codecs=5 yuv=0 audio=1 hz=144 touch=0 kb=1 pad=0 rel=1 cur=1 clip=1 chunk=1 "
       "desktop=11001 terminal=user_home mcp=00000010101"},
      {TargetCapabilities::for_desktop_host(Kind::MacOsDesktop, 2, 10),
       "mac_os_desktop codecs=5 yuv=0 audio=1 hz=30 touch=0 kb=1 pad=0 rel=1 cur=1 clip=1 chunk=1 "
       "desktop=21001 terminal=user_home mcp=00000010101"},
      // A kind outside the desktop three: no audio, elevation or virtual displays.
      {TargetCapabilities::for_desktop_host(Kind::LinuxServer, 1, 60),
       "linux_server codecs=5 yuv=0 audio=0 hz=60 touch=0 kb=1 pad=0 rel=1 cur=1 clip=1 chunk=1 "
       "desktop=11000 terminal=user_home mcp=00000010101"},
      // Keeps the hint and the four grants, switches the rest off.
      {TargetCapabilities::for_linux_server("full_filesystem", all_on),
       "linux_server codecs=0 yuv=0 audio=0 hz=0 touch=0 kb=0 pad=0 rel=0 cur=0 clip=0 chunk=1 "
       "terminal=full_filesystem mcp=11110000000+grant Files"},
      {TargetCapabilities::for_tavovm_instance(true, 0),
       "tavo_vm_instance codecs=5 yuv=0 audio=1 hz=30 touch=10 kb=1 pad=1 rel=0 cur=0 clip=1 chunk=1 "
       "android=1111110 mcp=10111111101"},
      {TargetCapabilities::for_tavovm_instance(false, 240),
       "tavo_vm_instance codecs=5 yuv=0 audio=1 hz=144 touch=10 kb=1 pad=1 rel=0 cur=0 clip=1 chunk=1 "
       "android=1110110 mcp=10111111101"},
      {TargetCapabilities::for_harmonyos_desktop(0, 60, false),
       "harmony_os_desktop codecs=4 yuv=0 audio=1 hz=60 touch=0 kb=0 pad=0 rel=0 cur=0 clip=1 chunk=1 "
       "desktop=10000"},
      {TargetCapabilities::for_harmonyos_desktop(2, 144, true),
       "harmony_os_desktop codecs=4 yuv=0 audio=1 hz=120 touch=10 kb=1 pad=0 rel=1 cur=1 clip=1 chunk=1 "
       "desktop=20000"},
      {TargetCapabilities::for_physical_android_phone(0),
       "android_device codecs=4 yuv=0 audio=1 hz=30 touch=10 kb=1 pad=1 rel=0 cur=0 clip=1 chunk=1 "
       "android=0110001"},
      {TargetCapabilities::for_physical_android_phone(200),
       "android_device codecs=4 yuv=0 audio=1 hz=120 touch=10 kb=1 pad=1 rel=0 cur=0 clip=1 chunk=1 "
       "android=0110001"},
      {TargetCapabilities::for_harmonyos_mobile_assist(31),
       "harmony_os_mobile codecs=4 yuv=0 audio=1 hz=31 touch=0 kb=0 pad=0 rel=0 cur=0 clip=1 chunk=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary(c.caps), c.summary);
  }
  // Codec order of the five- and four-codec lists.
  EXPECT_EQ(text_of(TargetCapabilities::for_tavovm_instance(false, 60).media),
            R"({"codecs":["HevcAnnexB","H264AnnexB","ZlibRgb565","ZlibRgba","RawRgba"],)"
            R"("supports_yuv444":false,"supports_audio_capture":true,"max_refresh_rate":60})");
  EXPECT_EQ(TargetCapabilities::for_physical_android_phone(60).media.codecs,
            (std::vector{VideoFrameCodec::HevcAnnexB, VideoFrameCodec::H264AnnexB,
                         VideoFrameCodec::ZlibRgb565, VideoFrameCodec::ZlibRgba}));
}

TEST(CapabilityPresets, TerminalPresetByNodeKind) {
  struct Case {
    Kind kind;
    std::string_view scope;
    std::string_view text;
  };
  const Case cases[] = {
      {Kind::WindowsDesktop, "user_home",
       R"({"pty_backend":"windows_conpty","available_shells":["powershell","pwsh","cmd","wsl"],)"
       R"("default_shell":"powershell","supports_session_persistence":true,"supports_exec_command":true,)"
       R"("supports_loopback_tunnel":true,"filesystem_scope":"user_home","mux_available":false,)"
       R"("supports_local_co_view":false,"supports_tcp_tunnel":true,"tcp_tunnel_scope":"routable"})"},
      {Kind::MacOsDesktop, "sandbox_shared",
       R"({"pty_backend":"unix_pty","available_shells":["zsh","bash","sh"],"default_shell":"zsh",)"
       R"("supports_session_persistence":true,"supports_exec_command":true,"supports_loopback_tunnel":true,)"
       R"("filesystem_scope":"sandbox_shared","mux_available":false,"supports_local_co_view":true,)"
       R"("supports_tcp_tunnel":true,"tcp_tunnel_scope":"routable"})"},
      {Kind::LinuxServer, "",
       R"({"pty_backend":"unix_pty","available_shells":["bash","zsh","sh"],"default_shell":"bash",)"
       R"("supports_session_persistence":true,"supports_exec_command":true,"supports_loopback_tunnel":true,)"
       R"("filesystem_scope":"","mux_available":false,"supports_local_co_view":false,)"
       R"("supports_tcp_tunnel":true,"tcp_tunnel_scope":"routable"})"},
      {Kind::AndroidDevice, " User_Home ",
       R"({"pty_backend":"unix_pty","available_shells":["bash","zsh","sh"],"default_shell":"bash",)"
       R"("supports_session_persistence":true,"supports_exec_command":true,"supports_loopback_tunnel":true,)"
       R"("filesystem_scope":" User_Home ","mux_available":false,"supports_local_co_view":false,)"
       R"("supports_tcp_tunnel":false,"tcp_tunnel_scope":"disabled"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(TerminalTargetCapabilities::for_node_kind(c.kind, c.scope)), c.text);
  }
  const auto linux_desktop = TerminalTargetCapabilities::for_node_kind(Kind::LinuxDesktop, "x");
  EXPECT_TRUE(linux_desktop.supports_local_co_view);
  for (Kind k : {Kind::TavoVmInstance, Kind::HarmonyOsMobile, Kind::HarmonyOsDesktop}) {
    EXPECT_EQ(TerminalTargetCapabilities::for_node_kind(k, "x"),
              TerminalTargetCapabilities::for_node_kind(Kind::AndroidDevice, "x"));
  }
  EXPECT_EQ(default_tcp_tunnel_scope(), "disabled");
}

TEST(CapabilityWriter, OptionalMembersAndKeyOrders) {
  // android and desktop absent: written as null; terminal and mcp absent: left out.
  const auto phone = TargetCapabilities::for_harmonyos_mobile_assist(60);
  const std::string phone_text = text_of(phone);
  EXPECT_NE(phone_text.find(R"("android":null,"desktop":null})"), std::string::npos) << phone_text;
  EXPECT_EQ(phone_text.find("terminal"), std::string::npos);

  auto host = TargetCapabilities::for_desktop_host(Kind::LinuxDesktop, 1, 60);
  const std::string host_text = text_of(host);
  EXPECT_TRUE(host_text.starts_with(R"({"node_kind":"linux_desktop",)"));
  EXPECT_TRUE(host_text.ends_with(R"("supports_action_sequence":true}})")) << host_text;

  std::vector<std::string> keys;
  for (const auto& member : json::write_record(host)) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"android", "desktop", "input", "mcp", "media",
                                            "node_kind", "terminal", "transfer"}));

  // Optional texts inside: an absent one is left out, an empty one is written.
  host.terminal->mux_version = "";
  host.mcp->missing_permissions_hint = "Screen Recording";
  const std::string with = text_of(host);
  EXPECT_NE(with.find(R"("mux_version":"")"), std::string::npos);
  EXPECT_TRUE(with.ends_with(R"("missing_permissions_hint":"Screen Recording"}})"));

  // The indented form is the same value, one member per line.
  const std::string indented = json::write_record_text_indented(host);
  EXPECT_EQ(boost::json::parse(indented), boost::json::parse(with));
  EXPECT_TRUE(indented.starts_with("{\n  \"node_kind\": \"linux_desktop\",\n  \"media\": {\n"
                                   "    \"codecs\": [\n      \"HevcAnnexB\",\n"))
      << indented;
  EXPECT_NE(indented.find("\"android\": null,\n"), std::string::npos);
  EXPECT_TRUE(indented.ends_with("\n  }\n}"));
  EXPECT_EQ(json::write_record_text_indented(TransferCapabilities{}),
            "{\n  \"clipboard_sync\": false,\n  \"chunked_file_transfer\": false\n}");
}

TEST(ProtocolEnums, VariantPositionsAndWrittenNames) {
  EXPECT_EQ(json::enum_from_index<Kind>(0), Kind::TavoVmInstance);
  EXPECT_EQ(json::enum_from_index<Kind>(7), Kind::HarmonyOsDesktop);
  EXPECT_EQ(json::enum_from_index<Kind>(8).error(),
            "invalid value: integer `8`, expected variant index 0 <= i < 8");
  EXPECT_EQ(json::enum_from_index<StreamQualityPreset>(2), StreamQualityPreset::Ultra);
  EXPECT_EQ(json::enum_from_index<StreamQualityPreset>(7).error(),
            "invalid value: integer `7`, expected variant index 0 <= i < 7");
  EXPECT_EQ(json::enum_from_index<AndroidApkFlavor>(3).error(),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  // Aliases are read only: every member writes its own text.
  EXPECT_EQ(json::enum_name(StreamQualityPreset::Ultra), "ultra");
  EXPECT_EQ(json::enum_name(StreamQualityPreset::Original), "original");
  EXPECT_EQ(json::enum_name(Kind::HarmonyOsDesktop), "harmony_os_desktop");
}

}  // namespace
}  // namespace tavo::proto::records
