#pragma once
// The host's request handling: every request that passed the session's request gate is
// checked against the controller's scopes and served by its operation, which answers with
// its replies or later through the session's event queue.
// Each request type declares its policy (proto/messages/request_policy.hpp): the family
// that serves it, its scope and its agent gate, which the dispatcher checks once before
// the operation. Rights come from the authenticated session alone: a request's
// `mcp_origin` adds the agent checks, and the controller's platform word only narrows (it
// never opens an operation that the session's scopes do not).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "proto/messages/event.hpp"
#include "proto/messages/request.hpp"
#include "remote/server/command_exec.hpp"
#include "remote/server/request_handler.hpp"
#include "remote/server/tunnels_dial.hpp"

namespace tavo::remote::server {

struct HostRequestConfig {
  /// The largest upload a controller may declare.
  std::uint64_t max_upload_bytes = 8ull << 30;
  ExecLimits exec;
  TunnelDialLimits tunnel_dial;
  net::Resolver tunnel_resolver = net::system_resolve;
  std::chrono::milliseconds loopback_connect{3000};
};

class HostRequestDispatcher final : public HostRequestHandler {
 public:
  HostRequestDispatcher() = default;
  explicit HostRequestDispatcher(HostRequestConfig config) : config_(std::move(config)) {}

  boost::asio::awaitable<RequestOutcome> handle_request(proto::messages::TrpRpcRequest& request,
                                                        std::optional<std::uint64_t> req_id,
                                                        RequestContext ctx) override;

 private:
  HostRequestConfig config_;
};

/// The controller scope a request needs ("desktop_view", "desktop_control",
/// "file_transfer", "terminal_exec"), or none, as its type declares it. A request with a
/// second scope (get_system_telemetry: "terminal_exec") is admitted by either.
std::optional<std::string_view> required_scope_for_rpc(const proto::messages::TrpRpcRequest& request);

/// What the agent gate reads of a request: the target whose lock state counts, whether an
/// agent sent it, and whether it asks the host to sleep or hibernate.
struct GateInput {
  std::string_view target_id;
  bool mcp_origin = false;
  bool power_combo = false;
};

/// The gate's first refusal, or none: the agent right (`check_mcp_permission`, asked with
/// the request's origin), the terminal switch, the screen lock (`lock_verified`: the session
/// passed the lock credential), in that order, as `gate` declares them.
std::optional<proto::messages::TrpRpcMessage> agent_gate_refusal(const proto::messages::AgentGate& gate,
                                                                 ControlService& control, const GateInput& input,
                                                                 bool lock_verified);

}  // namespace tavo::remote::server
