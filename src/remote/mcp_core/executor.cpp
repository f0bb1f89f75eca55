#include "remote/mcp_core/executor.hpp"

#include "proto/records/terminal_refusal.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/client/typed_requests.hpp"
#include "remote/mcp_core/catalogue.hpp"
#include "remote/mcp_core/control_sessions.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/ui_tree.hpp"

namespace tavo::remote::mcp_core {

McpResult<void> check_target_screen(const McpScreenNeed& need, std::string_view scope,
                                    const proto::records::RemoteTargetSummary& target) {
  const auto refused = [](std::string_view message) {
    return std::unexpected(McpStructuredError::make("CAPABILITY_UNSUPPORTED", std::string(message), false, false));
  };
  const auto& mcp = target.capabilities.mcp;
  if (!need.headless.empty() && is_headless_target(target)) {
    // A desktop lists no display while it shares no screen: that is the cause to tell.
    if (mcp && mcp->screen_shared == false && target.capabilities.node_kind != proto::records::RemoteNodeKind::LinuxServer)
      return std::unexpected(screen_not_shared_error());
    return refused(need.headless);
  }
  // A target that says nothing of MCP is told it has no tree rather than that it denies.
  if (!need.no_tree.empty() && !mcp) return refused(need.no_tree);
  if (!scope.empty()) {
    if (auto granted = check_target_mcp_scope(target, scope); !granted) return granted;
  }
  if (!need.no_tree.empty() && !mcp->supports_a11y_tree) return refused(need.no_tree);
  return {};
}

// What the executor checks before a body, and the host it hands the body.
class McpToolGate {
 public:
  static McpResult<void> open(McpToolCall& call, McpResolvedTarget resolved) {
    const McpTool& tool = call.tool;
    call.resolved_ = std::move(resolved);
    if (tool.check_first) {
      if (auto checked = tool.check_first(call.args); !checked) return checked;
    }
    if (tool.gate != McpGate::none) {
      auto session = gate(tool.gate, call.sessions, call.host(), call.args);
      if (!session) return std::unexpected(std::move(session.error()));
      call.session_ = *session;
    }
    // A host whose platform runs no terminals, commands or forwards refuses them whatever
    // its switches say: every tool that needs them is told that one cause, in its words.
    if (tool.scope == "terminal_exec") {
      const std::string platform = call.client()->host_platform();
      if (proto::records::platform_offers_no_terminals(platform)) return std::unexpected(terminal_refusal_error(platform));
    }
    return check_target_screen(tool.screen, tool.scope, call.target());
  }

 private:
  static McpResult<McpSessionTriad> gate(McpGate gate, McpControlSessions& sessions, const std::string& host,
                                         const McpArgs& args) {
    switch (gate) {
      case McpGate::not_paused: return sessions.require_not_paused(host);
      case McpGate::background_or_operate: return sessions.require_background_or_operate_mode(host);
      case McpGate::call_lease:
        return sessions.require_background_or_operate_with_call_lease(host, args.text("lease_mode"));
      case McpGate::operate: return sessions.require_operate_mode(host);
      case McpGate::none: break;
    }
    return sessions.triad_for(host);
  }
};

namespace {

// A screen tool refused because the host said last that it shares no screen.
bool refused_by_stale_screen(const McpTool& tool, const McpStructuredError& refusal) {
  return tool.scope == "screen_capture" && refusal.code == "SCREEN_NOT_SHARED";
}

class ToolExecutor final : public McpToolExecutor {
 public:
  explicit ToolExecutor(McpExecutorOptions options) : options_(std::move(options)) {}

  boost::asio::awaitable<McpToolOutcome> execute_tool_inner(McpAdapterEngine& engine, std::string name,
                                                             boost::json::value arguments,
                                                             std::chrono::steady_clock::time_point call_start) override {
    const std::uint64_t validate_ms = whole_ms_since(call_start);
    const McpTool* tool = find_mcp_tool(name);
    if (!tool) co_return std::unexpected(unknown_tool_error(name));
    const McpArgs args(tool->name, tool->args, arguments);
    McpToolCall call(*tool, args, engine, call_start, validate_ms);
    if (tool->resolves_host) {
      // Resolved once: the session checked here is the one the body acts on.
      auto resolved = co_await engine.resolve_client_and_target(arguments);
      if (!resolved) co_return std::unexpected(std::move(resolved.error()));
      if (tool->classes.sensitive && !end_to_end(*resolved->client)) {
        co_return std::unexpected(McpStructuredError::make(
            "E2EE_REQUIRED", "tool '" + name + "' requires an end-to-end encrypted TRP session", false, false));
      }
      const McpClient client = resolved->client;
      auto open = McpToolGate::open(call, std::move(*resolved));
      if (!open && refused_by_stale_screen(*tool, open.error())) {
        // The refusal read the targets the host sent last; its screen may be shared again
        // since: asked once more before the agent is refused.
        if (co_await client::refresh_targets(*client)) {
          auto again = engine.finish_resolving_target(client, arguments);
          if (!again) co_return std::unexpected(std::move(again.error()));
          open = McpToolGate::open(call, std::move(*again));
        }
      }
      if (!open) co_return std::unexpected(std::move(open.error()));
    }
    co_return co_await tool->body(call);
  }

 private:
  bool end_to_end(const client::TrpRemoteClient& session) const {
    return options_.session_is_end_to_end ? options_.session_is_end_to_end(session) : session.is_e2ee();
  }

  McpExecutorOptions options_;
};

}  // namespace

std::shared_ptr<McpToolExecutor> make_mcp_tool_executor(McpExecutorOptions options) {
  return std::make_shared<ToolExecutor>(std::move(options));
}

McpStructuredError unknown_tool_error(std::string_view name) {
  const std::string quoted = "unknown MCP tool '" + std::string(name) + "'";
  if (const auto suggestion = suggest_closest_mcp_tool(name)) {
    return McpStructuredError::make("UNKNOWN_TOOL", quoted + "; did you mean '" + std::string(*suggestion) + "'?", false,
                                    false)
        .with_details(boost::json::object{{"did_you_mean", *suggestion}});
  }
  return McpStructuredError::make("UNKNOWN_TOOL", quoted, false, false);
}

}  // namespace tavo::remote::mcp_core
