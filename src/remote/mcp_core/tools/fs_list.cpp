// tavo_fs_list: the entries of a folder inside the host's file scope (the host's default
// folder without a path). Every file request carries the agent's origin, so the host's
// own file scope and agent switches decide as well.

#include "json/writer.hpp"
#include "remote/client/file_requests.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/tool.hpp"

namespace tavo::remote::mcp_core::tools {
namespace fs_list {
namespace {

constexpr McpArg kArgs[] = {arg::host_id(), arg::target_id(), arg::text("path")};

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  auto listing =
      co_await client::list_files_with_origin(*call.client(), call.target().id, copied(call.args.text("path")), true);
  if (!listing) co_return std::unexpected(McpStructuredError::from_backend_err(listing.error(), false));
  co_return tool_ok(boost::json::object{{"listing", json::write_record(*listing)}});
}

}  // namespace
}  // namespace fs_list

extern const McpTool fs_list_tool{
    .name = "tavo_fs_list",
    .description = "Lists files and directories inside the remote host's permitted filesystem scope.",
    .hints = {.read_only = true},
    .classes = kReadsHost,
    .args = fs_list::kArgs,
    .resolves_host = true,
    .gate = McpGate::not_paused,
    .scope = "file_read",
    .body = fs_list::run,
};

}  // namespace tavo::remote::mcp_core::tools
