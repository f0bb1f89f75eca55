#pragma once
// What the input tools share: the observation after the action, the point a
// coordinate-bound tool reads and the token it is aimed through, the baseline snapshot an
// observation compares with, the pacer of the call and the paste through the clipboard.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "remote/mcp_core/executor.hpp"
#include "remote/mcp_core/input_primitives.hpp"
#include "remote/mcp_core/projection.hpp"
#include "remote/mcp_core/screen_capture.hpp"
#include "remote/mcp_core/tool_args.hpp"

namespace tavo::remote::mcp_core {
class McpToolCall;
}

namespace tavo::remote::mcp_core::tools {

/// The arguments of the observation after an input action (apply_optional_post_observation).
inline constexpr McpArg kObserveAfterArg = arg::integer("observe_after_ms", 0, 3'000);
inline constexpr McpArg kReturnSnapshotArg = arg::flag("return_snapshot");
inline constexpr McpArg kObserveEdgeArg = arg::integer("max_edge", 320, 2'560);

inline constexpr std::string_view kCoordSpaces[] = {"snapshot", "monitor"};

/// The pacer of the call's host (session_input_pacer), its sleeps run on `ex`.
std::unique_ptr<McpInputPacer> pacer_for(McpToolCall& call, boost::asio::any_io_executor ex,
                                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

/// The snapshot an observation compares with: the first of `keys` the call carries names
/// it; a value that is no string, or a token the store does not know, gives none.
std::optional<SnapshotMeta> baseline_snapshot(McpToolCall& call, std::initializer_list<std::string_view> keys);

/// `result` after the observation the call asks for, with `delivery`.
boost::asio::awaitable<McpToolOutcome> observed(McpToolCall& call, std::optional<SnapshotMeta> baseline,
                                                boost::json::object result, IdemDeliveryState delivery);

/// The token and the point of a coordinate-bound tool, in the order they are read.
struct PointArgs {
  std::string token;
  double x = 0;
  double y = 0;
  std::string space;
};
McpResult<PointArgs> read_point(const McpArgs& args);

/// The token of `point` validated (or renewed) for the call's host and target.
boost::asio::awaitable<McpResult<ValidatedSnapshot>> validate_token(McpToolCall& call, const PointArgs& point);

/// [x, y] in monitor pixels, and the remote point of a projected coordinate.
boost::json::value pixel_pair(const ProjectedCoord& p);
RemotePoint remote_of(const ProjectedCoord& p);

/// `request` pasted through the host's clipboard, `adjust` applied to the result, then
/// the observation.
boost::asio::awaitable<McpToolOutcome> paste_and_observe(McpToolCall& call, std::optional<SnapshotMeta> baseline,
                                                         const McpPasteRequest& request,
                                                         const std::function<void(boost::json::object&)>& adjust);

}  // namespace tavo::remote::mcp_core::tools
