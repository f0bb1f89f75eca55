// tavo_fs_delete: removes a file or folder inside the host's file scope.

#include "remote/client/file_requests.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/tool.hpp"

namespace tavo::remote::mcp_core::tools {
namespace fs_delete {
namespace {

constexpr McpArg kArgs[] = {arg::host_id(), arg::target_id(), arg::text("path").required()};

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const auto path = call.args.required_text("path");
  if (!path) co_return std::unexpected(path.error());
  auto gone = co_await client::delete_file_with_origin(*call.client(), call.target().id, std::string(*path), true);
  if (!gone) co_return std::unexpected(McpStructuredError::from_backend_err(gone.error(), true));
  co_return tool_ok(boost::json::object{{"path", *path}, {"deleted", true}});
}

}  // namespace
}  // namespace fs_delete

extern const McpTool fs_delete_tool{
    .name = "tavo_fs_delete",
    .description = "Deletes a file or directory on the remote host within its permitted filesystem scope.",
    .hints = {.destructive = true},
    .classes = kChangesHost,
    .args = fs_delete::kArgs,
    .resolves_host = true,
    .gate = McpGate::background_or_operate,
    .scope = "file_write",
    .body = fs_delete::run,
};

}  // namespace tavo::remote::mcp_core::tools
