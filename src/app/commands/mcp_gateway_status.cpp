#include "app/commands/mcp_gateway_status.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "app/state/cloud_seams.hpp"
#include "app/state/remote_app_state.hpp"
#include "app/state/small_file.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "json/writer.hpp"
#include "remote/vault/mcp_policy.hpp"
#include "remote/vault/migrate_lock.hpp"

namespace tavo::app::commands {
namespace {

namespace fs = std::filesystem;

// A token is 64 digits; anything much larger is not one of ours and is replaced.
constexpr std::size_t kMaxTokenFileBytes = 4096;
constexpr std::size_t kMinTokenDigits = 32;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<std::string> running_executable() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return to_utf8_lossy(exe.native());
}

// Client snippets are ordered maps: their keys are written sorted.
std::string indented(const boost::json::object& snippet) {
  return json::indent_json_text(boost::json::serialize(boost::json::object{{"mcpServers", snippet}}));
}

}  // namespace

std::string resolve_or_create_mcp_token(const fs::path& data_dir) {
  if (const auto text = read_small_file(data_dir / kMcpTokenFile, kMaxTokenFileBytes)) {
    const std::string_view token = trim_white_space(*text);
    if (token.size() >= kMinTokenDigits && std::ranges::all_of(token, is_hex_digit)) return std::string(token);
  }
  std::string token = uuid_simple(random_uuid_v4()) + uuid_simple(random_uuid_v4());
  write_small_file(data_dir / kMcpTokenFile, token);
  return token;
}

std::string mcp_stdio_config_json(const std::optional<std::string>& executable) {
  boost::json::object server{{"args", boost::json::array{"--mcp"}}, {"command", executable.value_or("tavo-remote")}};
  return indented(boost::json::object{{"tavo-remote", std::move(server)}});
}

std::string mcp_http_config_json(std::string_view http_url, std::string_view token) {
  std::string bearer = "Bearer ";
  bearer += token;
  boost::json::object server{{"headers", boost::json::object{{"Authorization", bearer}}}, {"url", http_url}};
  return indented(boost::json::object{{"tavo-remote", std::move(server)}});
}

RemoteMcpGatewayStatus mcp_gateway_status(RemoteAppState& state, std::uint16_t gateway_port) {
  RemoteMcpGatewayStatus status;
  const std::string token = resolve_or_create_mcp_token(state.data_dir);
  status.port = gateway_port;
  status.http_url = "http://127.0.0.1:" + std::to_string(gateway_port != 0 ? gateway_port : kDefaultMcpGatewayPort) + "/mcp";
  status.protocol_version = std::string(kMcpProtocolVersion);
  {
    std::lock_guard guard(state.mcp_engine.lock);
    if (state.mcp_engine.value) status.allow_agent_operate = state.mcp_engine.value->ui_allow_agent_operate();
  }
  load_mcp_gateway_policy_once(state.data_dir);
  status.running = gateway_port != 0 && mcp_gateway_enabled();
  status.tool_count = mcp_tool_count();
  status.stdio_config_json = mcp_stdio_config_json(running_executable());
  status.http_config_json = mcp_http_config_json(status.http_url, token);
  return status;
}

void set_mcp_gateway_enabled(RemoteAppState& state, bool enabled) {
  set_mcp_gateway_enabled_flag(enabled);
  remote::vault::with_migrate_lock(state.data_dir, [&] {
    auto policy = remote::vault::load_mcp_local_policy(state.data_dir);
    policy.gateway_enabled = enabled;
    (void)remote::vault::save_mcp_local_policy(state.data_dir, policy);
  });
}

void set_mcp_allow_operate(RemoteAppState& state, bool allow) {
  // The slot's lock is held for the one engine call (as for the status above), so the
  // engine cannot be swapped out underneath it.
  std::lock_guard guard(state.mcp_engine.lock);
  if (state.mcp_engine.value) state.mcp_engine.value->ui_set_allow_agent_operate(allow);
}

}  // namespace tavo::app::commands
