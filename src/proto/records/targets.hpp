#pragma once
// What a host offers and how it is doing: targets, terminal sessions, system telemetry,
// display modes, and the crop rectangle of a captured frame.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/fields.hpp"
#include "proto/records/capabilities.hpp"

namespace tavo::proto::records {

/// A width and a height in pixels, written as a two-element JSON array.
using PixelSize = std::pair<std::uint32_t, std::uint32_t>;

/// One target that a host offers; requests name it by `id`.
struct RemoteTargetSummary {
  std::string id;
  std::string name;
  std::string status;
  PixelSize resolution{};
  std::uint32_t refresh_rate = 0;
  std::optional<std::uint32_t> android_api;
  TargetCapabilities capabilities;
  std::optional<std::uint8_t> battery_percent;

  friend bool operator==(const RemoteTargetSummary&, const RemoteTargetSummary&) = default;
};

/// One terminal session of a host; `current_offset` counts output bytes since it began.
struct RemoteTerminalSummary {
  std::string term_id;
  std::optional<std::string> custom_title;
  std::string osc_title;
  std::string shell;
  std::string foreground_cmd;
  std::string cwd;
  std::uint32_t pid = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string state;
  std::optional<std::int32_t> exit_code;
  std::uint64_t current_offset = 0;
  bool bell_pending = false;
  std::uint64_t created_at_ms = 0;
  std::uint8_t attached_viewers = 0;

  friend bool operator==(const RemoteTerminalSummary&, const RemoteTerminalSummary&) = default;
};

/// Session states of `RemoteTerminalSummary::state`.
inline constexpr std::string_view kTerminalRunningTask = "running_task";
inline constexpr std::string_view kTerminalIdleShell = "idle_shell";
inline constexpr std::string_view kTerminalExited = "exited";

struct TerminalActivity {
  std::string_view state;
  std::string foreground_cmd;
};

/// A session's `state` and `foreground_cmd`: "exited" with the shell once the process has
/// exited; otherwise the probed foreground command (the shell when none is known), which is
/// "idle_shell" when it is empty or names the shell (compared trimmed, without leading
/// "-", ASCII letters folded; also as a path ending in "/shell" or "\\shell.exe", or
/// "shell.exe"), else "running_task".
TerminalActivity terminal_activity(bool exited, const std::optional<std::string>& probed_foreground,
                                   std::string_view shell);

/// `attached_viewers` for a count of attached connections: at most 255.
std::uint8_t attached_viewer_count(std::size_t connections);

/// A host's system figures; what a host cannot measure is zero.
struct RemoteSystemTelemetry {
  std::string os_name;
  std::string arch;
  std::string hostname;
  std::uint64_t uptime_secs = 0;
  std::uint32_t cpu_cores = 0;
  float cpu_usage_pct = 0;  // written as 0 when not finite
  std::uint64_t mem_total_bytes = 0;
  std::uint64_t mem_used_bytes = 0;
  std::uint64_t disk_total_bytes = 0;
  std::uint64_t disk_free_bytes = 0;
  std::uint32_t active_terminals = 0;
  bool screen_locked = false;

  friend bool operator==(const RemoteSystemTelemetry&, const RemoteSystemTelemetry&) = default;
};

/// One selectable display resolution.
struct DisplayResolutionOption {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_native = false;

  friend bool operator==(const DisplayResolutionOption&, const DisplayResolutionOption&) = default;
};

/// A rectangle in the pixels of a captured frame, origin at its top-left corner.
struct CropRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const CropRect&, const CropRect&) = default;
};

}  // namespace tavo::proto::records

namespace tavo::json {

template <>
inline constexpr auto record_fields<proto::records::RemoteTargetSummary> = FieldTable{
    required("id", &proto::records::RemoteTargetSummary::id),
    required("name", &proto::records::RemoteTargetSummary::name),
    required("status", &proto::records::RemoteTargetSummary::status),
    required("resolution", &proto::records::RemoteTargetSummary::resolution),
    required("refresh_rate", &proto::records::RemoteTargetSummary::refresh_rate),
    optional("android_api", &proto::records::RemoteTargetSummary::android_api)
        .written_as_null_when_absent(),
    required("capabilities", &proto::records::RemoteTargetSummary::capabilities),
    defaulted("battery_percent", &proto::records::RemoteTargetSummary::battery_percent),
};
template <>
inline constexpr std::string_view record_name<proto::records::RemoteTargetSummary> =
    "RemoteTargetSummary";

template <>
inline constexpr auto record_fields<proto::records::RemoteTerminalSummary> = FieldTable{
    required("term_id", &proto::records::RemoteTerminalSummary::term_id),
    defaulted("custom_title", &proto::records::RemoteTerminalSummary::custom_title),
    defaulted("osc_title", &proto::records::RemoteTerminalSummary::osc_title),
    required("shell", &proto::records::RemoteTerminalSummary::shell),
    defaulted("foreground_cmd", &proto::records::RemoteTerminalSummary::foreground_cmd),
    defaulted("cwd", &proto::records::RemoteTerminalSummary::cwd),
    required("pid", &proto::records::RemoteTerminalSummary::pid),
    required("cols", &proto::records::RemoteTerminalSummary::cols),
    required("rows", &proto::records::RemoteTerminalSummary::rows),
    required("state", &proto::records::RemoteTerminalSummary::state),
    defaulted("exit_code", &proto::records::RemoteTerminalSummary::exit_code),
    required("current_offset", &proto::records::RemoteTerminalSummary::current_offset),
    defaulted("bell_pending", &proto::records::RemoteTerminalSummary::bell_pending, false),
    required("created_at_ms", &proto::records::RemoteTerminalSummary::created_at_ms),
    defaulted("attached_viewers", &proto::records::RemoteTerminalSummary::attached_viewers,
              std::uint8_t{0}),
};
template <>
inline constexpr std::string_view record_name<proto::records::RemoteTerminalSummary> =
    "RemoteTerminalSummary";

template <>
inline constexpr auto record_fields<proto::records::RemoteSystemTelemetry> = FieldTable{
    required("os_name", &proto::records::RemoteSystemTelemetry::os_name),
    required("arch", &proto::records::RemoteSystemTelemetry::arch),
    required("hostname", &proto::records::RemoteSystemTelemetry::hostname),
    required("uptime_secs", &proto::records::RemoteSystemTelemetry::uptime_secs),
    required("cpu_cores", &proto::records::RemoteSystemTelemetry::cpu_cores),
    // Readers refuse null here, so a value that is not finite goes out as 0 (what a host
    // sends for a figure it cannot measure) rather than losing the whole reply.
    required("cpu_usage_pct", &proto::records::RemoteSystemTelemetry::cpu_usage_pct)
        .written_as_zero_when_not_finite(),
    required("mem_total_bytes", &proto::records::RemoteSystemTelemetry::mem_total_bytes),
    required("mem_used_bytes", &proto::records::RemoteSystemTelemetry::mem_used_bytes),
    required("disk_total_bytes", &proto::records::RemoteSystemTelemetry::disk_total_bytes),
    required("disk_free_bytes", &proto::records::RemoteSystemTelemetry::disk_free_bytes),
    required("active_terminals", &proto::records::RemoteSystemTelemetry::active_terminals),
    defaulted("screen_locked", &proto::records::RemoteSystemTelemetry::screen_locked, false),
};
template <>
inline constexpr std::string_view record_name<proto::records::RemoteSystemTelemetry> =
    "RemoteSystemTelemetry";

template <>
inline constexpr auto record_fields<proto::records::DisplayResolutionOption> = FieldTable{
    required("width", &proto::records::DisplayResolutionOption::width),
    required("height", &proto::records::DisplayResolutionOption::height),
    defaulted("is_native", &proto::records::DisplayResolutionOption::is_native, false),
};
template <>
inline constexpr std::string_view record_name<proto::records::DisplayResolutionOption> =
    "DisplayResolutionOption";

template <>
inline constexpr auto record_fields<proto::records::CropRect> = FieldTable{
    required("x", &proto::records::CropRect::x),
    required("y", &proto::records::CropRect::y),
    required("width", &proto::records::CropRect::width),
    required("height", &proto::records::CropRect::height),
};
template <>
inline constexpr std::string_view record_name<proto::records::CropRect> = "CropRect";

TAVO_DECLARE_RECORD_READER(proto::records::RemoteTargetSummary);
TAVO_DECLARE_RECORD_READER(proto::records::RemoteTerminalSummary);
TAVO_DECLARE_RECORD_READER(proto::records::RemoteSystemTelemetry);
TAVO_DECLARE_RECORD_READER(proto::records::DisplayResolutionOption);
TAVO_DECLARE_RECORD_READER(proto::records::CropRect);

}  // namespace tavo::json
