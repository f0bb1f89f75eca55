#include "remote/mcp_core/executor.hpp"

#include <boost/json/object.hpp>

#include "remote/mcp_core/catalogue.hpp"

namespace tavo::remote::mcp_core {
namespace {

class UnbuiltToolExecutor final : public McpToolExecutor {
 public:
  boost::asio::awaitable<McpToolOutcome> execute_tool_inner(McpAdapterEngine&, std::string name, boost::json::value,
                                                             std::chrono::steady_clock::time_point) override {
    if (!is_catalogue_tool(name)) co_return std::unexpected(unknown_tool_error(name));
    co_return std::unexpected(
        McpStructuredError::make("NOT_BUILT", "tool '" + name + "' is not built yet", false, false));
  }
};

}  // namespace

std::shared_ptr<McpToolExecutor> make_unbuilt_tool_executor() { return std::make_shared<UnbuiltToolExecutor>(); }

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
