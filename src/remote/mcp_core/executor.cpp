#include "remote/mcp_core/executor.hpp"

#include <boost/json/object.hpp>

#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/catalogue.hpp"
#include "remote/mcp_core/tool_bodies.hpp"
#include "remote/mcp_core/tool_call.hpp"

namespace tavo::remote::mcp_core {

std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

namespace {

class ToolExecutor final : public McpToolExecutor {
 public:
  explicit ToolExecutor(McpExecutorOptions options) : options_(std::move(options)) {}

  boost::asio::awaitable<McpToolOutcome> execute_tool_inner(McpAdapterEngine& engine, std::string name,
                                                             boost::json::value arguments,
                                                             std::chrono::steady_clock::time_point call_start) override {
    McpToolCall call{engine, std::move(name), std::move(arguments), call_start, whole_ms_since(call_start), {}};
    if (!is_catalogue_tool(call.name)) co_return std::unexpected(unknown_tool_error(call.name));
    if (is_sensitive_or_mutating_mcp_tool(call.name)) {
      // Resolved once: the session checked here is the one the body acts on.
      auto resolved = co_await engine.resolve_client_and_target(call.arguments);
      if (!resolved) co_return std::unexpected(std::move(resolved.error()));
      if (!end_to_end(*resolved->client)) {
        co_return std::unexpected(McpStructuredError::make(
            "E2EE_REQUIRED", "tool '" + call.name + "' requires an end-to-end encrypted TRP session", false, false));
      }
      call.resolved = std::move(*resolved);
    }
    const McpToolBody body = find_tool_body(call.name);
    if (!body) {
      co_return std::unexpected(
          McpStructuredError::make("NOT_BUILT", "tool '" + call.name + "' is not built yet", false, false));
    }
    co_return co_await body(call);
  }

 private:
  bool end_to_end(const client::TrpRemoteClient& session) const {
    return options_.session_is_end_to_end ? options_.session_is_end_to_end(session) : session.is_e2ee();
  }

  McpExecutorOptions options_;
};

}  // namespace

boost::asio::awaitable<McpResult<McpResolvedTarget>> McpToolCall::resolve() {
  if (resolved) co_return *resolved;
  co_return co_await engine.resolve_client_and_target(arguments);
}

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
