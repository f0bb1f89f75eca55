// tavo_fs_mkdir: makes a folder (and the missing ones above it) inside the host's file scope.

#include "remote/client/file_requests.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/tool.hpp"

namespace tavo::remote::mcp_core::tools {
namespace fs_mkdir {
namespace {

constexpr McpArg kArgs[] = {arg::host_id(), arg::target_id(), arg::text("path").required()};

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const auto path = call.args.required_text("path");
  if (!path) co_return std::unexpected(path.error());
  auto made = co_await client::create_dir_with_origin(*call.client(), call.target().id, std::string(*path), true);
  if (!made) co_return std::unexpected(McpStructuredError::from_backend_err(made.error(), true));
  co_return tool_ok(boost::json::object{{"path", *path}});
}

}  // namespace
}  // namespace fs_mkdir

extern const McpTool fs_mkdir_tool{
    .name = "tavo_fs_mkdir",
    .description =
        "Creates a directory (and missing parent directories) on the remote host within its permitted "
        "filesystem scope.",
    .classes = kChangesHost,
    .args = fs_mkdir::kArgs,
    .resolves_host = true,
    .gate = McpGate::background_or_operate,
    .scope = "file_write",
    .body = fs_mkdir::run,
};

}  // namespace tavo::remote::mcp_core::tools
