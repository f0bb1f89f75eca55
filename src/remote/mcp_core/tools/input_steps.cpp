#include "remote/mcp_core/tools/input_steps.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/tool.hpp"

namespace tavo::remote::mcp_core::tools {

namespace asio = boost::asio;

std::unique_ptr<McpInputPacer> pacer_for(McpToolCall& call, asio::any_io_executor ex,
                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  return session_input_pacer(call.sessions, call.host(), std::move(ex), deadline);
}

std::optional<SnapshotMeta> baseline_snapshot(McpToolCall& call, std::initializer_list<std::string_view> keys) {
  for (const auto key : keys) {
    if (!call.args.given(key)) continue;
    const auto token = call.args.text(key);
    if (!token) return std::nullopt;
    return call.snapshots.store.get_by_token(*token, call.host(), call.target().id, call.session().epoch);
  }
  return std::nullopt;
}

asio::awaitable<McpToolOutcome> observed(McpToolCall& call, std::optional<SnapshotMeta> baseline,
                                         boost::json::object result, IdemDeliveryState delivery) {
  auto settled = co_await apply_optional_post_observation(call.sessions, call.snapshots, call.client(), call.target(),
                                                          call.args, std::move(baseline), result);
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  co_return McpToolSuccess{boost::json::value(std::move(result)), delivery};
}

McpResult<PointArgs> read_point(const McpArgs& args) {
  TRY(const std::string_view token, args.required_text("snapshot_token"));
  TRY(const double x, args.required_number("x"));
  TRY(const double y, args.required_number("y"));
  return PointArgs{std::string(token), x, y, std::string(args.text("coord_space").value_or("snapshot"))};
}

asio::awaitable<McpResult<ValidatedSnapshot>> validate_token(McpToolCall& call, const PointArgs& point) {
  return validate_or_elastic_renew_snapshot(call.sessions, call.snapshots, call.client(), call.target(), point.token,
                                            call.session().epoch);
}

boost::json::value pixel_pair(const ProjectedCoord& p) { return boost::json::array{p.monitor_x, p.monitor_y}; }

RemotePoint remote_of(const ProjectedCoord& p) {
  return {static_cast<std::int32_t>(p.remote_x), static_cast<std::int32_t>(p.remote_y)};
}

asio::awaitable<McpToolOutcome> paste_and_observe(McpToolCall& call, std::optional<SnapshotMeta> baseline,
                                                  const McpPasteRequest& request,
                                                  const std::function<void(boost::json::object&)>& adjust) {
  auto session = client_input_session(call.client());
  auto pacer = pacer_for(call, co_await asio::this_coro::executor);
  TRY_CO(auto pasted, co_await execute_clipboard_paste(*session, *pacer, call.target(), request));
  adjust(pasted.first);
  co_return co_await observed(call, std::move(baseline), std::move(pasted.first), pasted.second);
}

}  // namespace tavo::remote::mcp_core::tools
