/*
 * Checks how the capability records are read from JSON, both as objects and as plain arrays. The
 * strings at the top hold minimal valid pieces, and the small builders glue them into whole
 * records with room for extra members. Most checks pass an input and an expected error to
 * expect_sources_agree, where an empty error means the input must read. The last test runs the
 * other way: it builds preset records, writes them in three layouts and reads each one back.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <string>

#include "proto/records/capabilities.hpp"
#include "proto/records/record_forms.hpp"

namespace tavo::proto::records {
namespace {

using records_test::expect_sources_agree;

constexpr std::string_view kMedia =
    R"({"codecs":["H264AnnexB"],"supports_yuv444":false,"supports_audio_capture":true,"max_refresh_rate":60})";
constexpr std::string_view kInput =
    R"({"multitouch_slots":10,"hid_keyboard":true,"gamepad":false,"relative_mouse":false,"cursor_shape_sync":false})";
constexpr std::string_view kTransfer = R"({"clipboard_sync":true,"chunked_file_transfer":true})";
// Holds the seven members a terminal record cannot do without, with no braces around them, so that
// terminal() can append more members before it closes the object.
constexpr std::string_view kTerminal7 =
    R"("pty_backend":"unix_pty","available_shells":["bash"],"default_shell":"bash",)"
    R"("supports_session_persistence":true,"supports_exec_command":true,)"
    R"("supports_loopback_tunnel":true,"filesystem_scope":"user_home")";
// Six members are enough for this record in object form. The braces are left off so that each
// check can add its own member after the last one.
constexpr std::string_view kMcp6 =
    R"("mcp_allowed":true,"allow_terminal_exec":false,"allow_file_read":true,)"
    R"("allow_file_write":false,"allow_screen_capture":true,"allow_gui_input":false)";

// Whatever is passed as extra lands right before the closing brace, so it has to start with its
// own comma, as in `,"android":5`.
std::string caps(std::string_view extra = "") {
  return R"({"node_kind":"android_device","media":)" + std::string(kMedia) + R"(,"input":)" +
         std::string(kInput) + R"(,"transfer":)" + std::string(kTransfer) + std::string(extra) + "}";
}
// Gives the four leading elements, and each `,null` in the tail adds one more: a tail of
// `,null,null` makes an array of six.
std::string caps_array(std::string_view tail) {
  return R"(["android_device",)" + std::string(kMedia) + "," + std::string(kInput) + "," +
         std::string(kTransfer) + std::string(tail) + "]";
}
std::string terminal(std::string_view extra = "") { return "{" + std::string(kTerminal7) + std::string(extra) + "}"; }

TEST(CapabilityReaders, CapabilitySetPresenceAndForms) {
  struct Case {
    // The input owns its text because many cases are built at run time by the helpers. The error
    // can be a view, since it points at a literal.
    std::string input;
    std::string_view error;
  };
  // In object form the last four records may be missing or null. In array form the fifth and sixth
  // elements must be there, even if null, while the seventh and eighth may be left off: 4 + 2
  // elements read, 4 + 1 fail with `invalid length 5`. Unknown keys are skipped at any depth, even
  // when repeated. A bad value is reported where it is met, so `toaster` wins over the missing
  // `media`, whereas a valid kind in object form lets reading go on until `media` is missed.
  const Case cases[] = {
      {"{}", "missing field `node_kind`"},
      {caps(), ""},
      {caps(R"(,"android":null,"desktop":null,"terminal":null,"mcp":null)"), ""},
      {caps(R"(,"extra":{"deep":[[[{"x":[1,2]}]]]},"extra":0)"), ""},
      {caps_array(",null,null"), ""},
      {caps_array(",null,null,null,null"), ""},
      {caps_array(",null"), "invalid length 5, expected struct TargetCapabilities with 8 elements"},
      {caps_array(""), "invalid length 4, expected struct TargetCapabilities with 8 elements"},
      {R"({"node_kind":"toaster"})",
       "unknown variant `toaster`, expected one of `tavo_vm_instance`, `android_device`, "
       "`windows_desktop`, `mac_os_desktop`, `linux_desktop`, `linux_server`, `harmony_os_mobile`, "
       "`harmony_os_desktop`"},
      {R"({"node_kind":{"android_device":null}})", "missing field `media`"},
      {R"({"node_kind":{"android_device":1}})", "invalid type: integer `1`, expected unit"},
      {caps(R"(,"android":5)"), "invalid type: integer `5`, expected struct AndroidTargetCapabilities"},
      {caps(R"(,"desktop":{})"), "missing field `monitor_count`"},
      {caps(R"(,"terminal":{})"), "missing field `pty_backend`"},
      {caps(R"(,"mcp":{})"), "missing field `mcp_allowed`"},
      {caps(R"(,"android":{})"), "missing field `silent_apk_install`"},
  };
  for (const auto& c : cases) records_test::expect_sources_agree<TargetCapabilities>(c.input, c.error);
  // A number where a text names the kind: text reads it as no value at all.
  EXPECT_EQ(records_test::text_error<TargetCapabilities>(R"({"node_kind":3})"), "expected value");
  // The same input fails here with another message, because a buffered value already knows it
  // holds an integer. That is why this input cannot sit in the table, which demands one error for
  // all sources.
  EXPECT_EQ(records_test::read_buffered<TargetCapabilities>(R"({"node_kind":3})").error(),
            "invalid type: integer `3`, expected string or map");

  // Transfer as an array of two booleans reads as the object does.
  const auto with_array = json::read_json<TargetCapabilities>(
      R"(["android_device",)" + std::string(kMedia) + "," + std::string(kInput) + ",[true,true],null,null]");
  ASSERT_TRUE(with_array) << with_array.error();
  // Comparing whole records shows that neither the array form nor the explicit nulls leave a trace
  // in the result.
  EXPECT_EQ(*with_array, *json::read_json<TargetCapabilities>(caps()));
  EXPECT_FALSE(with_array->terminal || with_array->mcp || with_array->android);
}

TEST(CapabilityReaders, MemberRecordEdges) {
  records_test::expect_sources_agree<MediaCapabilities>("{}", "missing field `codecs`");
  records_test::expect_sources_agree<InputCapabilities>("{}", "missing field `multitouch_slots`");
  records_test::expect_sources_agree<TransferCapabilities>("{}", "missing field `clipboard_sync`");
  // 4294967295 is the largest u32 and must read, while the next case, one higher, is refused
  // rather than wrapped to 0. An empty codec list is accepted.
  records_test::expect_sources_agree<MediaCapabilities>(
      R"({"codecs":[],"supports_yuv444":true,"supports_audio_capture":false,"max_refresh_rate":4294967295})", "");
  records_test::expect_sources_agree<MediaCapabilities>(
      R"({"codecs":[],"supports_yuv444":true,"supports_audio_capture":false,"max_refresh_rate":4294967296})",
      "invalid value: integer `4294967296`, expected u32");
  // The other three members are missing too, but the unknown codec is met first and decides the
  // error.
  records_test::expect_sources_agree<MediaCapabilities>(
      R"({"codecs":["Vp9"]})",
      "unknown variant `Vp9`, expected one of `RawRgba`, `ZlibRgba`, `H264AnnexB`, `HevcAnnexB`, "
      "`Png`, `ZlibRgb565`, `ZlibRgb565Delta`");
  records_test::expect_sources_agree<InputCapabilities>(R"({"multitouch_slots":256})",
                                          "invalid value: integer `256`, expected u8");
  // A number written with a fraction is refused for an integer member even when its value is
  // whole: `2.0` does not become 2.
  records_test::expect_sources_agree<InputCapabilities>(R"({"multitouch_slots":2.0})",
                                          "invalid type: floating point `2.0`, expected u8");
  records_test::expect_sources_agree<InputCapabilities>(R"([1,true,false,false])",
                                          "invalid length 4, expected struct InputCapabilities with 5 elements");
  // Booleans are taken only as JSON booleans. Neither the number 1 nor the text "true" is
  // converted.
  records_test::expect_sources_agree<TransferCapabilities>(R"({"clipboard_sync":1})",
                                             "invalid type: integer `1`, expected a boolean");
  records_test::expect_sources_agree<TransferCapabilities>(R"({"clipboard_sync":"true"})",
                                             "invalid type: string \"true\", expected a boolean");
}

TEST(CapabilityReaders, PlatformRecordsDefaultsAndArrayForms) {
  struct Case {
    std::string input;
    std::string_view error;
  };
  // Null is fine for members that can be absent, such as mux_version, but not for
  // tcp_tunnel_scope, which has a text default and so must be left out or hold a string. Members
  // are not checked against each other: a `routable` scope reads even with the tunnel switched
  // off. A known_paths object must be complete in itself. As an array, the seven leading elements
  // are enough and the other six take defaults, so six elements fail.
  const Case terminal_cases[] = {
      {terminal(), ""},
      {terminal(R"(,"tcp_tunnel_scope":null)"), "invalid type: null, expected a string"},
      {terminal(R"(,"mux_version":null,"known_paths":null)"), ""},
      {terminal(R"(,"supports_tcp_tunnel":false,"tcp_tunnel_scope":"routable")"), ""},
      {terminal(R"(,"known_paths":{"home":"/h"})"), "missing field `desktop`"},
      {R"(["unix_pty",["bash"],"bash",true,true,true])",
       "invalid length 6, expected struct TerminalTargetCapabilities with 13 elements"},
      {R"(["unix_pty",["bash"],"bash",true,true,true,"user_home"])", ""},
  };
  for (const auto& c : terminal_cases) records_test::expect_sources_agree<TerminalTargetCapabilities>(c.input, c.error);
  const auto t = json::read_json<TerminalTargetCapabilities>(terminal());
  ASSERT_TRUE(t);
  // These checks cover the six members that terminal() leaves out: three flags fall back to false,
  // two optionals stay empty, and the scope becomes "disabled".
  EXPECT_FALSE(t->mux_available || t->supports_local_co_view || t->supports_tcp_tunnel);
  EXPECT_FALSE(t->mux_version || t->known_paths);
  EXPECT_EQ(t->tcp_tunnel_scope, "disabled");

  records_test::expect_sources_agree<DesktopTargetCapabilities>(R"({"monitor_count":256})",
                                                  "invalid value: integer `256`, expected u8");
  // Zero monitors is a valid count, and the two members not given here fall back to defaults. The
  // array cases below draw the same line: three elements read, two do not.
  records_test::expect_sources_agree<DesktopTargetCapabilities>(
      R"({"monitor_count":0,"supports_session_lock":true,"supports_uac_elevation":false})", "");
  records_test::expect_sources_agree<DesktopTargetCapabilities>(R"([2,true,false])", "");
  records_test::expect_sources_agree<DesktopTargetCapabilities>(
      R"([2,true])", "invalid length 2, expected struct DesktopTargetCapabilities with 5 elements");
  // The sixth element is still required, so five fail. The message names the full count of 13, not
  // the smallest length that would be accepted.
  records_test::expect_sources_agree<McpTargetCapabilities>(
      R"([true,false,true,false,true])", "invalid length 5, expected struct McpTargetCapabilities with 13 elements");
  records_test::expect_sources_agree<McpTargetCapabilities>("{" + std::string(kMcp6) + R"(,"future_flag":true})", "");
  // Whether the screen is shared: said by newer hosts, unknown from older ones.
  records_test::expect_sources_agree<McpTargetCapabilities>("{" + std::string(kMcp6) + R"(,"screen_shared":false})", "");
  records_test::expect_sources_agree<McpTargetCapabilities>("{" + std::string(kMcp6) + R"(,"screen_shared":"no"})",
                                                            "invalid type: string \"no\", expected a boolean");
  // The member is optional, and an empty optional does not compare equal to false, so this passes
  // only if the value was really read.
  EXPECT_EQ(json::read_json<McpTargetCapabilities>("{" + std::string(kMcp6) + R"(,"screen_shared":false})")->screen_shared,
            false);
  EXPECT_EQ(json::read_json<McpTargetCapabilities>("{" + std::string(kMcp6) + "}")->screen_shared, std::nullopt);
  // The seventh element has no default in array form, so six are refused.
  records_test::expect_sources_agree<AndroidTargetCapabilities>(
      R"([true,true,true,true,true,true])",
      "invalid length 6, expected struct AndroidTargetCapabilities with 7 elements");
}

// What the writers emit, in either form, reads back equal from every source.
TEST(CapabilityReaders, PresetsRoundTrip) {
  // Eleven flags and one text are given here, and the remaining member keeps its default, so the
  // set also covers a partly filled record.
  McpTargetCapabilities mcp{true, true, false, false, false, false, false, false, false, false, false,
                            "grant Accessibility"};
  auto desktop = TargetCapabilities::for_desktop_host(RemoteNodeKind::MacOsDesktop, 2, 60);
  // Relies on for_desktop_host having filled in the terminal record, as it is dereferenced without
  // a check. The fourth path is left empty on purpose, so an omitted key has to read back as an
  // absent value.
  desktop.terminal->known_paths = KnownUserPaths{"/h", "/h/D", "/h/Dl", std::nullopt, "/t"};
  desktop.terminal->mux_version = "tmux 3.3a";
  const TargetCapabilities sets[] = {
      desktop,
      TargetCapabilities::for_linux_server("full_filesystem", mcp),
      TargetCapabilities::for_tavovm_instance(true, 90),
      TargetCapabilities::for_harmonyos_desktop(2, 60, true),
      TargetCapabilities::for_physical_android_phone(120),
      TargetCapabilities::for_harmonyos_mobile_assist(60),
  };
  for (const auto& set : sets) {
    std::string compact;
    json::write_record_text(compact, set);
    // This layout goes through a value tree and differs from the compact text in key order, so
    // reading it back shows that the reader does not depend on the order of members.
    const std::string sorted = boost::json::serialize(json::write_record(set));
    for (const std::string& text : {compact, sorted, json::write_record_text_indented(set)}) {
      records_test::expect_sources_agree<TargetCapabilities>(text, "");
      EXPECT_EQ(json::read_json<TargetCapabilities>(text), set);
    }
  }
}

}  // namespace
}  // namespace tavo::proto::records
