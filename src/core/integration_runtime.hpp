#pragma once
// How a running VM is reached, as its owning process records it: the owner, the adb serial
// and ports, the control sockets, start and heartbeat times, how its display is shown and
// what its guest proved able to do; the root check; and the adb endpoint derived from an
// emulator serial. Plain values with their JSON forms (keys in declared order, absent
// optional values written as null, read in any order or as an array of the values).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/integration.hpp"
#include "core/vm_config.hpp"
#include "json/fields.hpp"
#include "json/writer.hpp"

namespace tavo::core {

/// How a running VM's display is presented ("windowed", "headless").
enum class DisplayMode : std::uint8_t { windowed, headless };

/// What the guest of a VM was found able to do.
struct VmCapabilities {
  bool adb = false;
  bool su = false;
  bool adb_root = false;
  RootMode root_mode = RootMode::su_only;
  std::optional<bool> ptrace_ok;
  std::optional<std::string> selinux;
  bool dynamic_code_loading = false;
  std::optional<bool> injection_ok;
  std::optional<std::string> reason;  // left out of the JSON when absent
  WindowMode window = WindowMode::automatic;
  std::uint32_t android_api = 0;
  std::optional<std::string> abi;
  friend bool operator==(const VmCapabilities&, const VmCapabilities&) = default;
};

/// The runtime record of one running VM (the workspace keeps one file per VM).
struct VmRuntime {
  VmId vm_id;
  std::uint32_t owner_pid = 0;
  OwnerKind owner_kind = OwnerKind::gui;
  std::optional<std::string> serial;  // "emulator-5554"
  std::optional<std::uint16_t> console_port;
  std::optional<std::uint16_t> adb_port;
  std::optional<std::uint16_t> grpc_port;
  std::optional<std::string> qmp_socket;
  std::optional<std::string> iosurface_socket;
  std::optional<std::uint32_t> qemu_pid;
  std::uint64_t started_at_ms = 0;
  std::uint64_t heartbeat_ms = 0;
  DisplayMode display = DisplayMode::windowed;
  bool window_hidden = false;
  RootMode root_mode = RootMode::su_only;
  std::optional<VmCapabilities> capabilities;
  std::optional<std::uint64_t> capabilities_cached_at_ms;
  friend bool operator==(const VmRuntime&, const VmRuntime&) = default;
};

/// The result of a root check.
struct RootStatus {
  std::optional<std::string> reason;  // why root is not available
  bool su_available = false;
  bool adb_root_available = false;
  bool magisk_detected = false;

  /// Root turned off in the configuration, with the Play-image sentence as its reason.
  static RootStatus disabled();
  /// Success when `su` is there; otherwise RootCompatibility with the reason, or "guest
  /// does not expose `su`; root is not available" without one.
  CoreResult<void> require_su() const;
  friend bool operator==(const RootStatus&, const RootStatus&) = default;
};

/// How to reach a VM's adb over TCP.
struct AdbEndpoint {
  std::string serial;
  std::string host;
  std::uint16_t port = 0;

  /// "emulator-N" (N decimal, an optional "+", below 65535) gives 127.0.0.1 and port N + 1;
  /// every other serial gives none.
  static std::optional<AdbEndpoint> from_serial(std::string_view serial);
  /// "127.0.0.1:5555".
  std::string connect_target() const;
  /// "adb connect 127.0.0.1:5555".
  std::string connect_command() const;
  friend bool operator==(const AdbEndpoint&, const AdbEndpoint&) = default;
};

// Reports of the owning process and of a diagnosis that the desktop builds exchange;
// nothing here builds them.

struct OwnerStatusReport {
  std::uint32_t owner_pid = 0;
  OwnerKind owner_kind = OwnerKind::gui;
  std::uint64_t heartbeat_ms = 0;
  std::vector<VmId> vm_ids;
  friend bool operator==(const OwnerStatusReport&, const OwnerStatusReport&) = default;
};

struct DoctorCheck {
  std::string name;
  bool ok = false;
  std::optional<std::string> detail;
  friend bool operator==(const DoctorCheck&, const DoctorCheck&) = default;
};

struct DoctorReport {
  std::uint64_t generated_at_ms = 0;
  std::vector<DoctorCheck> checks;
  friend bool operator==(const DoctorReport&, const DoctorReport&) = default;
};

/// The pretty JSON text of a runtime record.
std::string to_pretty_json(const VmRuntime& runtime);

}  // namespace tavo::core

namespace tavo::json {

template <>
inline constexpr std::array<EnumName<core::DisplayMode>, 2> enum_names<core::DisplayMode> = {{
    {core::DisplayMode::windowed, "windowed"},
    {core::DisplayMode::headless, "headless"},
}};

template <>
struct ValueWriter<core::AdbRootFailure> {
  static void text(std::string& out, const core::AdbRootFailure& failure);
  static boost::json::value tree(const core::AdbRootFailure& failure);
};

template <>
inline constexpr auto record_fields<core::VmCapabilities> = FieldTable{
    required("adb", &core::VmCapabilities::adb),
    required("su", &core::VmCapabilities::su),
    required("adb_root", &core::VmCapabilities::adb_root),
    required("root_mode", &core::VmCapabilities::root_mode),
    optional("ptrace_ok", &core::VmCapabilities::ptrace_ok).written_as_null_when_absent(),
    optional("selinux", &core::VmCapabilities::selinux).written_as_null_when_absent(),
    required("dynamic_code_loading", &core::VmCapabilities::dynamic_code_loading),
    optional("injection_ok", &core::VmCapabilities::injection_ok).written_as_null_when_absent(),
    optional("reason", &core::VmCapabilities::reason),
    required("window", &core::VmCapabilities::window),
    required("android_api", &core::VmCapabilities::android_api),
    optional("abi", &core::VmCapabilities::abi).written_as_null_when_absent(),
};
template <>
inline constexpr std::string_view record_name<core::VmCapabilities> = "VmCapabilities";
TAVO_DECLARE_RECORD_READER(core::VmCapabilities);

template <>
inline constexpr auto record_fields<core::VmRuntime> = FieldTable{
    required("vm_id", &core::VmRuntime::vm_id),
    required("owner_pid", &core::VmRuntime::owner_pid),
    required("owner_kind", &core::VmRuntime::owner_kind),
    optional("serial", &core::VmRuntime::serial).written_as_null_when_absent(),
    optional("console_port", &core::VmRuntime::console_port).written_as_null_when_absent(),
    optional("adb_port", &core::VmRuntime::adb_port).written_as_null_when_absent(),
    optional("grpc_port", &core::VmRuntime::grpc_port).written_as_null_when_absent(),
    optional("qmp_socket", &core::VmRuntime::qmp_socket).written_as_null_when_absent(),
    optional("iosurface_socket", &core::VmRuntime::iosurface_socket).written_as_null_when_absent(),
    optional("qemu_pid", &core::VmRuntime::qemu_pid).written_as_null_when_absent(),
    required("started_at_ms", &core::VmRuntime::started_at_ms),
    required("heartbeat_ms", &core::VmRuntime::heartbeat_ms),
    defaulted("display", &core::VmRuntime::display, core::DisplayMode::windowed),
    defaulted("window_hidden", &core::VmRuntime::window_hidden, false),
    defaulted("root_mode", &core::VmRuntime::root_mode, core::RootMode::su_only),
    optional("capabilities", &core::VmRuntime::capabilities).written_as_null_when_absent(),
    optional("capabilities_cached_at_ms", &core::VmRuntime::capabilities_cached_at_ms).written_as_null_when_absent(),
};
template <>
inline constexpr std::string_view record_name<core::VmRuntime> = "VmRuntime";
TAVO_DECLARE_RECORD_READER(core::VmRuntime);

template <>
inline constexpr auto record_fields<core::RootStatus> = FieldTable{
    optional("reason", &core::RootStatus::reason).written_as_null_when_absent(),
    required("su_available", &core::RootStatus::su_available),
    defaulted("adb_root_available", &core::RootStatus::adb_root_available, false),
    defaulted("magisk_detected", &core::RootStatus::magisk_detected, false),
};
template <>
inline constexpr std::string_view record_name<core::RootStatus> = "RootStatus";
TAVO_DECLARE_RECORD_READER(core::RootStatus);

template <>
inline constexpr auto record_fields<core::AdbEndpoint> = FieldTable{
    required("serial", &core::AdbEndpoint::serial),
    required("host", &core::AdbEndpoint::host),
    required("port", &core::AdbEndpoint::port),
};
template <>
inline constexpr std::string_view record_name<core::AdbEndpoint> = "AdbEndpoint";
TAVO_DECLARE_RECORD_READER(core::AdbEndpoint);

template <>
inline constexpr auto record_fields<core::OwnerStatusReport> = FieldTable{
    required("owner_pid", &core::OwnerStatusReport::owner_pid),
    required("owner_kind", &core::OwnerStatusReport::owner_kind),
    required("heartbeat_ms", &core::OwnerStatusReport::heartbeat_ms),
    defaulted("vm_ids", &core::OwnerStatusReport::vm_ids),
};
template <>
inline constexpr std::string_view record_name<core::OwnerStatusReport> = "OwnerStatusReport";
TAVO_DECLARE_RECORD_READER(core::OwnerStatusReport);

template <>
inline constexpr auto record_fields<core::DoctorCheck> = FieldTable{
    required("name", &core::DoctorCheck::name),
    required("ok", &core::DoctorCheck::ok),
    optional("detail", &core::DoctorCheck::detail).written_as_null_when_absent(),
};
template <>
inline constexpr std::string_view record_name<core::DoctorCheck> = "DoctorCheck";
TAVO_DECLARE_RECORD_READER(core::DoctorCheck);

template <>
inline constexpr auto record_fields<core::DoctorReport> = FieldTable{
    required("generated_at_ms", &core::DoctorReport::generated_at_ms),
    defaulted("checks", &core::DoctorReport::checks),
};
template <>
inline constexpr std::string_view record_name<core::DoctorReport> = "DoctorReport";
TAVO_DECLARE_RECORD_READER(core::DoctorReport);

}  // namespace tavo::json
