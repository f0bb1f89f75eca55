#pragma once
// What the device and session tools report of a host's session and folders, and the
// modes their arguments name.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "proto/records/entries.hpp"
#include "proto/records/targets.hpp"
#include "remote/mcp_core/error.hpp"

namespace tavo::remote::mcp_core::tools {

inline constexpr std::string_view kControlModes[] = {"view", "background", "operate"};
inline constexpr std::string_view kFallbackModes[] = {"view", "background"};

/// The known folders of the first target whose terminal reports them.
std::optional<proto::records::KnownUserPaths> known_paths_of(
    const std::vector<proto::records::RemoteTargetSummary>& targets);
/// "known_paths": the folders, or null.
boost::json::value paths_value(const std::optional<proto::records::KnownUserPaths>& paths);
/// "mode_lease_remaining_ms": the milliseconds, or null without a lease.
boost::json::value lease_value(std::optional<std::uint64_t> remaining);
/// INVALID_ARGUMENT "mode must be 'view', 'background', or 'operate'".
McpStructuredError mode_argument_error();

}  // namespace tavo::remote::mcp_core::tools
