// tavo_fs_stat: whether a path exists on the host and its metadata.

#include "json/writer.hpp"
#include "remote/client/file_requests.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/tool.hpp"

namespace tavo::remote::mcp_core::tools {
namespace fs_stat {
namespace {

using boost::json::value;

constexpr McpArg kArgs[] = {arg::host_id(), arg::target_id(), arg::text("path").required()};

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const auto path = call.args.required_text("path");
  if (!path) co_return std::unexpected(path.error());
  auto entry = co_await client::stat_file_with_origin(*call.client(), call.target().id, std::string(*path), true);
  if (!entry) co_return std::unexpected(McpStructuredError::from_backend_err(entry.error(), false));
  const bool exists = entry->has_value();
  co_return tool_ok(boost::json::object{
      {"path", *path}, {"exists", exists}, {"entry", exists ? value(json::write_record(**entry)) : value(nullptr)}});
}

}  // namespace
}  // namespace fs_stat

extern const McpTool fs_stat_tool{
    .name = "tavo_fs_stat",
    .description = "Checks whether a remote path exists and returns its metadata (is_dir, size_bytes, modified_ms).",
    .hints = {.read_only = true},
    .classes = kReadsHost,
    .args = fs_stat::kArgs,
    .resolves_host = true,
    .gate = McpGate::not_paused,
    .scope = "file_read",
    .body = fs_stat::run,
};

}  // namespace tavo::remote::mcp_core::tools
