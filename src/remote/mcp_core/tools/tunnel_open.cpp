// tavo_tunnel_open: a loopback port of this device forwarded over the encrypted session
// to a TCP endpoint the host reaches. The host's targets are asked first whether it
// carries forwards for the agent now: a forward it refuses would answer ok here and then
// reset every connection.

#include <algorithm>

#include "remote/client/port_forward.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/client/typed_requests.hpp"
#include "remote/mcp_core/args.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/forwards.hpp"

namespace tavo::remote::mcp_core::tools {
namespace tunnel_open {
namespace {

constexpr std::uint64_t kMaxTtlSecs = 86'400;

constexpr McpArg kArgs[] = {
    arg::host_id(),
    arg::target_id(),
    arg::integer("local_port", 0, 65'535, "Local TCP port to bind (0 selects an available ephemeral port)"),
    arg::text("bind_ip", "Local loopback bind IP (default '127.0.0.1'; must be loopback)"),
    arg::text("remote_host", "Target host reachable from the remote node (e.g. '127.0.0.1')").required(),
    arg::integer("remote_port", 1, 65'535).required(),
    arg::text("label"),
    arg::integer("ttl_secs", 5, 86'400),
};

// Whether the host carries TCP forwards for the agent, as it says of its targets now. When
// the host does not answer the question, what it said before stands.
boost::asio::awaitable<McpResult<void>> check_host_forwards(const McpToolCall& call) {
  auto& client = *call.client();
  const auto& target = call.target();
  auto targets = co_await client::refresh_targets(client);
  if (!targets) targets = client.cached_targets();
  if (targets->empty()) targets->push_back(target);
  const auto now = std::ranges::find(*targets, target.id, &proto::records::RemoteTargetSummary::id);
  if (auto granted = check_target_mcp_scope(now == targets->end() ? target : *now, "terminal_exec"); !granted) {
    co_return std::unexpected(std::move(granted.error()));
  }
  bool terminals = false;
  for (const auto& t : *targets) {
    const auto& terminal = t.capabilities.terminal;
    if (!terminal) continue;
    terminals = true;
    if (terminal->supports_tcp_tunnel && terminal->tcp_tunnel_scope != "disabled") co_return McpResult<void>{};
  }
  if (!terminals) co_return std::unexpected(terminal_refusal_error(client.host_platform()));
  co_return std::unexpected(McpStructuredError::make("PERM_TUNNEL_TARGET_BLOCKED",
                                                     "TCP port forwarding is disabled on this host", false, false));
}

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const McpArgs& args = call.args;
  const auto remote_host = args.required_text("remote_host");
  if (!remote_host) co_return std::unexpected(remote_host.error());
  const auto remote_port = args.whole("remote_port");
  if (!remote_port || *remote_port < 1 || *remote_port > 65'535) {
    co_return std::unexpected(invalid_argument("remote_port must be an integer in 1..=65535"));
  }
  const auto local_port = args.whole("local_port").value_or(0);
  if (local_port > 65'535) co_return std::unexpected(invalid_argument("local_port must be in 0..=65535"));
  const auto bind_ip = normalize_loopback_bind_ip(args.text("bind_ip").value_or("127.0.0.1"));
  if (!bind_ip) co_return std::unexpected(invalid_argument(bind_ip.error()));
  client::LocalForwardRequest request;
  request.bind_ip = *bind_ip;
  request.local_port = static_cast<std::uint16_t>(local_port);
  request.remote_host = std::string(*remote_host);
  request.remote_port = static_cast<std::uint16_t>(*remote_port);
  request.target_id = call.target().id;
  request.label = copied(args.text("label"));
  // A day at most, the longest the catalogue offers; 0 is none.
  if (const auto ttl = args.whole("ttl_secs"); ttl && *ttl > 0) request.ttl_secs = std::min(*ttl, kMaxTtlSecs);
  request.mcp_origin = true;
  if (auto carried = co_await check_host_forwards(call); !carried)
    co_return std::unexpected(std::move(carried.error()));
  auto opened = co_await client::open_local_port_forward_with_origin(*call.client(), std::move(request));
  if (!opened) co_return std::unexpected(McpStructuredError::from_backend_err(opened.error(), false));
  co_return tool_ok(boost::json::object{{"tunnel", forward_value(*opened, call.client()->host_platform())}});
}

}  // namespace
}  // namespace tunnel_open

extern const McpTool tunnel_open_tool{
    .name = "tavo_tunnel_open",
    .description =
        "Opens a local loopback TCP port forward over the E2EE TRP channel to remote_host:remote_port "
        "(allowed in 'background' and 'operate'; local_port=0 picks an ephemeral port).",
    .hints = {.open_world = true},
    .classes = kChangesHost,
    .args = tunnel_open::kArgs,
    .resolves_host = true,
    .gate = McpGate::background_or_operate,
    .scope = "terminal_exec",
    .body = tunnel_open::run,
};

}  // namespace tavo::remote::mcp_core::tools
