// tavo_capture_displays: the host's displays and display modes, with a fresh snapshot token
// of the target; the image only when asked for ("include_thumbnails"), as an image content
// rather than text.

#include <boost/json/array.hpp>

#include "json/fields.hpp"
#include "json/writer.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/client/typed_requests.hpp"
#include "remote/mcp_core/screen_capture.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/capture_result.hpp"

namespace tavo::remote::mcp_core::tools {
namespace capture_displays {
namespace {

using boost::json::array;
using boost::json::value;

constexpr std::uint32_t kDefaultEdge = 640;

constexpr McpArg kArgs[] = {
    arg::host_id(),
    arg::target_id(),
    arg::integer("max_edge", 320, 2'560),
    arg::flag("include_thumbnails"),
};

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const auto& client = call.client();
  const auto& target = call.target();
  const std::uint32_t edge = edge_argument(call.args, kDefaultEdge);
  const bool include_thumbnails = call.args.flag("include_thumbnails") == true;

  value modes = nullptr;
  if (auto listed = co_await client::list_display_modes(*client, target.id)) {
    array choices;
    for (const auto& m : listed->modes) choices.push_back(json::write_record(m));
    modes = array{array{listed->current.first, listed->current.second},
                  array{listed->original.first, listed->original.second}, std::move(choices)};
  }
  auto captured =
      co_await capture_and_issue_snapshot(call.sessions, call.snapshots, client, target, edge, std::nullopt);
  if (!captured) co_return std::unexpected(std::move(captured.error()));
  array displays;
  for (const auto& t : client->cached_targets()) {
    displays.push_back(boost::json::object{{"target_id", t.id},
                                           {"name", t.name},
                                           {"resolution", array{t.resolution.first, t.resolution.second}},
                                           {"refresh_rate", t.refresh_rate},
                                           {"node_kind", json::enum_name(t.capabilities.node_kind)}});
  }
  boost::json::object result = snapshot_keys(captured->meta);
  result["displays"] = std::move(displays);
  result["display_modes"] = std::move(modes);
  if (include_thumbnails) attach_image(result, std::move(captured->image_base64));
  co_return McpToolSuccess{value(std::move(result)), IdemDeliveryState::Acked};
}

}  // namespace
}  // namespace capture_displays

extern const McpTool capture_displays_tool{
    .name = "tavo_capture_displays",
    .description =
        "Returns available display geometries/modes on the connected host and issues a fresh "
        "snapshot_token without dumping multi-MB raw base64 into JSON text (set include_thumbnails=true to "
        "receive an MCP image content block).",
    .hints = {.read_only = true},
    .classes = kReadsHost,
    .args = capture_displays::kArgs,
    .resolves_host = true,
    .gate = McpGate::not_paused,
    .screen = {.headless = "headless server has no graphical displays; use tavo_exec_command or tavo_term_*"},
    .scope = "screen_capture",
    .body = capture_displays::run,
};

}  // namespace tavo::remote::mcp_core::tools
