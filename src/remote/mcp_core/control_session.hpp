#pragma once
// How far an agent may act on one host: the control mode (view observes only, background
// works with terminals, files and tunnels without touching the human's input or screen,
// operate drives the GUI too), the human's pause, who holds control, the epoch that
// snapshot tokens are checked against, and an optional sliding lease after which the mode
// falls back. McpControlSessions keeps these per host; this header holds the values.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "remote/mcp_core/error.hpp"

namespace tavo::remote::mcp_core {

enum class McpControlMode : std::uint8_t { view = 0, background = 1, operate = 2 };
enum class McpControlHolder : std::uint8_t { none = 0, agent = 1, human = 2 };

/// "view", "background", "operate".
std::string_view control_mode_name(McpControlMode mode);
/// "none", "agent", "human".
std::string_view control_holder_name(McpControlHolder holder);
/// The mode `text` names after trimming, matched exactly (case-sensitive); none otherwise.
std::optional<McpControlMode> parse_control_mode(std::string_view text);

/// The key of the row that mirrors the global pause.
inline constexpr std::string_view kGlobalSessionKey = "__global__";
/// Lease lengths are clamped into this range (a non-zero length below it gives the floor).
inline constexpr std::uint64_t kMinModeLeaseMs = 100;
inline constexpr std::uint64_t kMaxModeLeaseMs = 86'400'000;

struct McpSessionTriad {
  McpControlMode mode = McpControlMode::view;
  bool paused = false;
  McpControlHolder holder = McpControlHolder::none;
  std::uint64_t epoch = 1;
  std::optional<std::uint64_t> mode_lease_remaining_ms;
  std::optional<McpControlMode> fallback_mode;

  /// {"mode", "paused", "holder", "epoch", "mode_lease_remaining_ms"?, "fallback_mode"?}
  /// in this order; the two lease keys only when present.
  boost::json::object to_json() const;

  friend bool operator==(const McpSessionTriad&, const McpSessionTriad&) = default;
};

/// The lease of one host: the mode falls back to `fallback_mode` (never operate) once the
/// monotonic clock reaches `expires_at`; every sliding check restarts the period.
struct McpModeLease {
  std::chrono::steady_clock::time_point expires_at;
  std::uint64_t ttl_ms = 0;
  McpControlMode fallback_mode = McpControlMode::view;
};

/// The optional "fallback_mode" argument, as read (a string, else none): none or blank
/// gives none; "view" or "background" (trimmed) that mode; any other text INVALID_ARGUMENT
/// "fallback_mode must be 'view' or 'background', got '{}'" with the trimmed text.
McpResult<std::optional<McpControlMode>> parse_optional_fallback_mode(std::optional<std::string_view> given);

}  // namespace tavo::remote::mcp_core
