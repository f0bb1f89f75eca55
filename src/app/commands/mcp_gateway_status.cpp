#include "app/commands/mcp_gateway_status.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "app/base/program_path.hpp"
#include "app/mcp/gateway_switch.hpp"
#include "app/mcp/token_files.hpp"
#include "app/state/cloud_seams.hpp"
#include "app/state/mcp_engine_slot.hpp"
#include "base/utf8.hpp"
#include "json/writer.hpp"
#include "remote/mcp_core/control_session.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/vault/data_dir.hpp"
#include "remote/vault/mcp_policy.hpp"

namespace tavo::app::commands {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> running_executable() {
  const auto exe = running_program_path();
  if (!exe) return std::nullopt;
  return to_utf8_lossy(exe->native());
}

// Client snippets are ordered maps: their keys are written sorted.
std::string indented(const boost::json::object& snippet) {
  return json::indent_json_text(boost::json::serialize(boost::json::object{{"mcpServers", snippet}}));
}

}  // namespace

std::string mcp_stdio_config_json(const std::optional<std::string>& executable, const fs::path& data_dir) {
  // A client starts the bridge from a folder and a home of its own: the data directory it
  // names, absolute, is what reaches this program.
  std::error_code ec;
  fs::path absolute = fs::absolute(data_dir, ec);
  if (ec) absolute = data_dir;
  boost::json::object env{{remote::vault::kDataDirEnv, to_utf8_lossy(absolute.native())}};
  boost::json::object server{{"args", boost::json::array{"--mcp"}},
                             {"command", executable.value_or("tavo-remote")},
                             {"env", std::move(env)}};
  return indented(boost::json::object{{"tavo-remote", std::move(server)}});
}

std::string mcp_http_config_json(std::string_view http_url, std::string_view token) {
  std::string bearer = "Bearer ";
  bearer += token;
  boost::json::object server{{"headers", boost::json::object{{"Authorization", bearer}}}, {"url", http_url}};
  return indented(boost::json::object{{"tavo-remote", std::move(server)}});
}

RemoteMcpGatewayStatus mcp_gateway_status(const fs::path& data_dir, const McpEngineSlot& engines,
                                          McpGatewaySwitch& gateway_switch, std::uint16_t gateway_port) {
  RemoteMcpGatewayStatus status;
  const std::string token = mcp::resolve_or_create_mcp_token(data_dir);
  status.port = gateway_port;
  status.http_url =
      "http://127.0.0.1:" + std::to_string(gateway_port != 0 ? gateway_port : mcp::kDefaultMcpGatewayPort) + "/mcp";
  status.protocol_version = std::string(mcp::kMcpProtocolVersion);
  const auto engine = engines.current();
  status.allow_agent_operate =
      engine ? engine->ui_allow_agent_operate() : remote::vault::load_mcp_local_policy(data_dir).allow_agent_operate;
  gateway_switch.load_policy_once(data_dir);
  status.running = gateway_port != 0 && gateway_switch.enabled();
  status.tool_count = mcp_tool_count();
  status.stdio_config_json = mcp_stdio_config_json(running_executable(), data_dir);
  status.http_config_json = mcp_http_config_json(status.http_url, token);
  return status;
}

Result<void> set_mcp_gateway_enabled(const fs::path& data_dir, McpGatewaySwitch& gateway_switch, bool enabled) {
  TRY_VOID(remote::mcp_core::update_mcp_local_policy(
      data_dir, [&](remote::vault::PersistedMcpLocalPolicy& policy) { policy.gateway_enabled = enabled; }));
  gateway_switch.set(enabled);
  return {};
}

Result<void> set_mcp_allow_operate(const fs::path& data_dir, const McpEngineSlot& engines, bool allow) {
  if (const auto engine = engines.current()) return engine->ui_set_allow_agent_operate(allow);
  return remote::mcp_core::update_mcp_local_policy(
      data_dir, [&](remote::vault::PersistedMcpLocalPolicy& policy) { policy.allow_agent_operate = allow; });
}

Result<boost::json::object> set_mcp_human_pause(const fs::path& data_dir, const McpEngineSlot& engines,
                                                std::string_view host_id, bool paused) {
  const std::string_view trimmed = trim_white_space(host_id);
  if (const auto engine = engines.current()) {
    TRY(const auto triad, engine->ui_set_human_pause(trimmed, paused));
    return triad.to_json();
  }
  const bool global = trimmed.empty() || trimmed == "*" || trimmed == remote::mcp_core::kGlobalSessionKey;
  if (global) {
    TRY_VOID(remote::mcp_core::update_mcp_local_policy(
        data_dir, [&](remote::vault::PersistedMcpLocalPolicy& policy) { policy.global_paused = paused; }));
  }
  return boost::json::object{{"mode", "view"}, {"paused", global && paused}, {"holder", "none"}, {"epoch", 1}};
}

boost::json::array get_mcp_control_states(const McpEngineSlot& engines) {
  const auto engine = engines.current();
  return engine ? engine->ui_list_control_states() : boost::json::array{};
}

}  // namespace tavo::app::commands
