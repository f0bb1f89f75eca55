#include "remote/mcp_core/tools/session_fields.hpp"

#include "json/writer.hpp"

namespace tavo::remote::mcp_core::tools {

std::optional<proto::records::KnownUserPaths> known_paths_of(
    const std::vector<proto::records::RemoteTargetSummary>& targets) {
  for (const auto& t : targets) {
    if (t.capabilities.terminal && t.capabilities.terminal->known_paths) return t.capabilities.terminal->known_paths;
  }
  return std::nullopt;
}

boost::json::value paths_value(const std::optional<proto::records::KnownUserPaths>& paths) {
  return paths ? boost::json::value(json::write_record(*paths)) : boost::json::value(nullptr);
}

boost::json::value lease_value(std::optional<std::uint64_t> remaining) {
  return remaining ? boost::json::value(*remaining) : boost::json::value(nullptr);
}

McpStructuredError mode_argument_error() { return invalid_argument("mode must be 'view', 'background', or 'operate'"); }

}  // namespace tavo::remote::mcp_core::tools
