// Runtime records of a running VM: the adb endpoint of a serial, the root check, the JSON
// forms with their defaults, and the owner kinds and adb root failures.

#include <gtest/gtest.h>

#include "core/integration_runtime.hpp"
#include "json/read_record.hpp"
#include "json/writer.hpp"

namespace tavo::core {
namespace {

// The adb port is the serial's number plus one: emulator-5554 gives 5555 and emulator-65534 gives
// 65535. The number 65535 is refused because one more would not fit in 16 bits. A single leading
// plus is accepted, but a sign without digits, a minus, stray letters or a trailing space is not.
TEST(AdbEndpoint, OnlyEmulatorSerialsGiveAPort) {
  const struct {
    std::string_view serial;
    // Empty means that from_serial must refuse the serial.
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"emulator-5554", 5555}, {"emulator-+5554", 5555}, {"emulator-65534", 65535}, {"emulator-0", 1},
      {"emulator-65535", std::nullopt}, {"emulator-65536", std::nullopt}, {"emulator-", std::nullopt},
      {"emulator-+", std::nullopt}, {"emulator--1", std::nullopt}, {"emulator-55a4", std::nullopt},
      {"127.0.0.1:5555", std::nullopt}, {"emulator5554", std::nullopt}, {"emulator-5554 ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    const auto e = AdbEndpoint::from_serial(c.serial);
    // Fatal on a mismatch, because *c.port is read below whenever e has a value.
    ASSERT_EQ(e.has_value(), c.port.has_value());
    if (!e) continue;
    EXPECT_EQ(e->port, *c.port);
    EXPECT_EQ(e->host, "127.0.0.1");
    // The serial is kept as written, plus sign included.
    EXPECT_EQ(e->serial, c.serial);
  }
  // Dereferenced without a check: the loop's first case would have ended the test had this serial
  // been refused.
  const auto e = AdbEndpoint::from_serial("emulator-5554");
  EXPECT_EQ(e->connect_target(), "127.0.0.1:5555");
  EXPECT_EQ(e->connect_command(), "adb connect 127.0.0.1:5555");
}

TEST(RootStatus, RequireSuSucceedsOnlyWithSu) {
  // The reason stored by disabled() becomes the tail of the error message.
  EXPECT_EQ(RootStatus::disabled().require_su().error().text(),
            "Root compatibility check failed: root_enabled=false: Play image uses a user build; enable Magisk Root in "
            "VM Developer settings first.");
  // A default status has neither a reason nor su, so a general text fills the reason's place.
  EXPECT_EQ(RootStatus{}.require_su().error().text(),
            "Root compatibility check failed: guest does not expose `su`; root is not available");
  // su_available alone decides; a reason that is still set does not cause a failure. The extra
  // parentheses keep the macro from splitting its argument at the comma inside the braces.
  EXPECT_TRUE((RootStatus{.reason = "whatever", .su_available = true}.require_su()));
  EXPECT_FALSE(RootStatus::disabled().adb_root_available);
  EXPECT_FALSE(RootStatus::disabled().magisk_detected);
}

TEST(VmRuntimeJson, DefaultsNullsAndTheOmittedReason) {
  // These five fields are enough for a record; the checks below pin what the absent ones become.
  const auto minimal = json::read_json<VmRuntime>(
      R"({"vm_id":"a","owner_pid":7,"owner_kind":"headless","started_at_ms":1,"heartbeat_ms":2})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->display, DisplayMode::windowed);
  EXPECT_FALSE(minimal->window_hidden);
  EXPECT_EQ(minimal->root_mode, RootMode::su_only);
  EXPECT_FALSE(minimal->capabilities);
  EXPECT_FALSE(minimal->serial || minimal->console_port || minimal->adb_port || minimal->grpc_port);
  // The column is that of the closing brace, where the reader knows the field is absent: the text
  // is 64 characters long.
  EXPECT_EQ(json::read_json<VmRuntime>(R"({"vm_id":"a","owner_pid":7,"owner_kind":"gui","started_at_ms":1})").error(),
            "missing field `heartbeat_ms` at line 1 column 64");

  VmRuntime r = *minimal;
  r.serial = "emulator-5554";
  r.capabilities = VmCapabilities{.adb = true, .root_mode = RootMode::automatic, .window = WindowMode::hidden,
                                  .android_api = 34};
  std::string text;
  json::write_value_text(text, r);
  // Unset optionals are written as null rather than left out, and RootMode::automatic is spelled
  // "auto".
  EXPECT_EQ(text,
            R"({"vm_id":"a","owner_pid":7,"owner_kind":"headless","serial":"emulator-5554","console_port":null,)"
            R"("adb_port":null,"grpc_port":null,"qmp_socket":null,"iosurface_socket":null,"qemu_pid":null,)"
            R"("started_at_ms":1,"heartbeat_ms":2,"display":"windowed","window_hidden":false,"root_mode":"su_only",)"
            R"("capabilities":{"adb":true,"su":false,"adb_root":false,"root_mode":"auto","ptrace_ok":null,)"
            R"("selinux":null,"dynamic_code_loading":false,"injection_ok":null,"window":"hidden",)"
            R"("android_api":34,"abi":null},"capabilities_cached_at_ms":null})");
  EXPECT_EQ(json::read_json<VmRuntime>(text), r);
  // ptrace_ok, selinux and injection_ok are absent here too, yet the error names window, which has
  // no default.
  EXPECT_EQ(json::read_json<VmCapabilities>(
                R"({"adb":true,"su":true,"adb_root":false,"root_mode":"su_only","dynamic_code_loading":true,"android_api":30})")
                .error(),
            "missing field `window` at line 1 column 106");
}

TEST(OwnerKindsAndAdbRootFailures, TextsAndJson) {
  EXPECT_EQ(owner_kind_text(OwnerKind::headless), "headless");
  std::string kind;
  json::write_value_text(kind, OwnerKind::headless);
  EXPECT_EQ(kind, R"("headless")");
  EXPECT_EQ(json::read_json<OwnerKind>(R"("daemon")").error(),
            "unknown variant `daemon`, expected one of `gui`, `headless`, `cli` at line 1 column 8");

  const AdbRootFailure transport{AdbRootFailure::Kind::transport, "device offline"};
  EXPECT_EQ(transport.text(), "adb transport error: device offline");
  // One failure carries a text and the other none, so both JSON shapes go through the round trip.
  for (const auto& f : {transport, AdbRootFailure{AdbRootFailure::Kind::root_disabled, {}}}) {
    std::string text;
    json::write_value_text(text, f);
    EXPECT_EQ(json::read_json<AdbRootFailure>(text), f) << text;
  }
  // A kind without a text may also come as an object whose value is null. A bare "transport" is
  // refused, since that kind needs its text.
  EXPECT_TRUE(json::read_json<AdbRootFailure>(R"({"blocked_by_su_only":null})"));
  EXPECT_FALSE(json::read_json<AdbRootFailure>(R"("transport")"));
  EXPECT_FALSE(json::read_json<AdbRootFailure>("1"));
}

TEST(ReportRecords, ReadBackWhatIsWritten) {
  const OwnerStatusReport owner{42, OwnerKind::cli, 99, {VmId::from("a"), VmId::from("b")}};
  const DoctorReport doctor{5, {{"kvm", true, std::nullopt}, {"gpu", false, "no device"}}};
  const AdbEndpoint endpoint{"emulator-5554", "127.0.0.1", 5555};
  const RootStatus root{std::nullopt, true, true, false};
  // decltype(v) is a const reference, so the qualifiers are stripped to name the plain record type
  // that read_json returns.
  auto round = [](const auto& v) {
    std::string text;
    json::write_value_text(text, v);
    return json::read_json<std::remove_cvref_t<decltype(v)>>(text);
  };
  EXPECT_EQ(round(owner), owner);
  EXPECT_EQ(round(doctor), doctor);
  EXPECT_EQ(round(endpoint), endpoint);
  EXPECT_EQ(round(root), root);
}

}  // namespace
}  // namespace tavo::core
