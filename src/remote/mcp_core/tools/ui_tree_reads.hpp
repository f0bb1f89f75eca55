#pragma once
// What the tools on the semantic UI tree share: the host's tree as an agent may see it,
// and a snapshot token for the whole monitor the tree showed, without an image.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "remote/client/typed_requests.hpp"
#include "remote/mcp_core/backend_host.hpp"
#include "remote/mcp_core/error.hpp"
#include "remote/mcp_core/snapshots.hpp"
#include "remote/mcp_core/ui_tree.hpp"

namespace tavo::remote::mcp_core {
class McpToolCall;
}

namespace tavo::remote::mcp_core::tools {

/// How deep and how wide a lookup of one node reads the tree.
inline constexpr std::uint8_t kLookupDepth = 8;
inline constexpr std::uint16_t kLookupNodes = 192;

/// The host's tree of `target_id`, every node made screen-safe (password fields hidden).
boost::asio::awaitable<McpResult<client::UiTree>> read_tree(const McpClient& client, const std::string& target_id,
                                                            std::uint8_t depth, std::uint16_t nodes,
                                                            bool clickable_only);

/// A token for the whole `monitor` of the call's target, in the host's epoch now.
SnapshotMeta issue_ui_snapshot(McpToolCall& call, UiMonitor monitor);

}  // namespace tavo::remote::mcp_core::tools
