#include <cstdio>
#include <cstdlib>

#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/mcp_core/tool.hpp"

namespace tavo::remote::mcp_core {

std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

McpToolOutcome tool_ok(boost::json::object result, IdemDeliveryState delivery) {
  result["ok"] = true;
  return McpToolSuccess{boost::json::value(std::move(result)), delivery};
}

McpToolCall::McpToolCall(const McpTool& tool, const McpArgs& args, McpAdapterEngine& engine,
                         std::chrono::steady_clock::time_point started, std::uint64_t validate_ms)
    : tool(tool),
      args(args),
      sessions(engine.sessions()),
      snapshots(engine.snapshots()),
      terminals(engine.terminal_views()),
      backend(engine.backend()),
      started(started),
      validate_ms(validate_ms),
      engine_(engine) {}

namespace {

// A mistake in the tool's declaration or body, not in the call.
[[noreturn]] void stop_misdeclared(std::string_view tool, const char* what) {
  std::fprintf(stderr, "tool %.*s %s\n", static_cast<int>(tool.size()), tool.data(), what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

const McpResolvedTarget& McpToolCall::resolved() const {
  if (!resolved_) stop_misdeclared(tool.name, "reached the resolved host that its declaration does not ask for");
  return *resolved_;
}

const std::string& McpToolCall::host() const { return resolved().client->host_id(); }

const McpSessionTriad& McpToolCall::session() const { return session_; }

boost::asio::awaitable<McpResult<McpResolvedTarget>> McpToolCall::resolve() {
  // The session the executor checked is the one the body acts on.
  if (tool.resolves_host) stop_misdeclared(tool.name, "resolved its host again after the executor did");
  return engine_.resolve_client_and_target(args.value());
}

boost::json::object McpToolCall::timing_ms(std::uint64_t ipc, std::uint64_t inject, std::uint64_t settle) const {
  return boost::json::object{{"validate", validate_ms},
                             {"ipc", ipc},
                             {"inject", inject},
                             {"settle", settle},
                             {"total", whole_ms_since(started)}};
}

}  // namespace tavo::remote::mcp_core
