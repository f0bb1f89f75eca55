#include "app/agent/backend_host.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "app/agent/authorized_connect.hpp"
#include "app/agent/transfer_folder.hpp"
#include "app/state/remote_app_state.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/engine.hpp"

namespace tavo::app::agent {

namespace asio = boost::asio;
using remote::mcp_core::McpResult;
using remote::mcp_core::McpStructuredError;

namespace {
constexpr std::string_view kStateGone = "SESSION_LOST: the application is shutting down";
}  // namespace

AppMcpBackendHost::AppMcpBackendHost(std::weak_ptr<RemoteAppState> weak, std::shared_ptr<RemoteAppState> held,
                                     AppMcpHostOptions options)
    : weak_(std::move(weak)), held_(std::move(held)), options_(std::move(options)) {}

std::shared_ptr<AppMcpBackendHost> AppMcpBackendHost::app_bound(std::weak_ptr<RemoteAppState> state,
                                                                AppMcpHostOptions options) {
  return std::shared_ptr<AppMcpBackendHost>(new AppMcpBackendHost(std::move(state), nullptr, std::move(options)));
}

std::shared_ptr<AppMcpBackendHost> AppMcpBackendHost::state_bound(std::shared_ptr<RemoteAppState> state,
                                                                  AppMcpHostOptions options) {
  std::weak_ptr<RemoteAppState> weak = state;
  return std::shared_ptr<AppMcpBackendHost>(new AppMcpBackendHost(std::move(weak), std::move(state), std::move(options)));
}

std::shared_ptr<RemoteAppState> AppMcpBackendHost::state() const { return held_ ? held_ : weak_.lock(); }

std::filesystem::path AppMcpBackendHost::data_dir() {
  const auto s = state();
  return s ? s->data_dir : std::filesystem::path();
}

asio::awaitable<void> AppMcpBackendHost::refresh_known_devices() {
  if (const auto s = state()) co_await agent::refresh_known_devices(*s, options_.known_devices);
}

std::vector<boost::json::object> AppMcpBackendHost::list_known_devices() {
  const auto s = state();
  return s ? agent::list_known_devices(*s) : std::vector<boost::json::object>{};
}

AppMcpBackendHost::McpClient AppMcpBackendHost::get_connected_client(std::string_view host_id) {
  const auto s = state();
  return s ? connected_client(*s, host_id) : nullptr;
}

std::vector<AppMcpBackendHost::McpClient> AppMcpBackendHost::list_connected_clients() {
  std::vector<McpClient> out;
  const auto s = state();
  if (!s) return out;
  for (auto& [id, client] : s->clients->entries())
    if (client->is_connected()) out.push_back(std::move(client));
  return out;
}

Result<std::string> AppMcpBackendHost::open_trusted_ui_panel(std::string_view panel, std::optional<std::string_view>) {
  if (held_) return fail(std::string(kPanelNeedsGuiText));
  return fail("MCP panel wakeup ('" + std::string(panel) + "') is only supported on desktop");
}

asio::awaitable<McpResult<AppMcpBackendHost::McpClient>> AppMcpBackendHost::connect_authorized_device(
    std::string host_id) {
  const auto s = state();  // held for the connect
  if (!s) co_return std::unexpected(McpStructuredError::make("SESSION_LOST", std::string(kStateGone), false, false));
  auto connected = co_await connect_authorized_host(s, std::move(host_id), options_);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  if (connected->opened) {
    std::lock_guard guard(opened_lock_);
    std::erase_if(opened_, [](const auto& weak) { return weak.expired(); });
    opened_.push_back(connected->client);
  }
  co_return std::move(connected->client);
}

bool AppMcpBackendHost::opened_here(const McpClient& client) {
  std::lock_guard guard(opened_lock_);
  return std::ranges::any_of(opened_, [&](const auto& weak) { return weak.lock() == client; });
}

Result<void> AppMcpBackendHost::disconnect_device(std::string_view host_id) {
  const auto s = state();
  if (!s) return {};
  s->silent_upgrade_backoff.clear(host_id);
  const std::string id(host_id);
  // Only a session this host opened, and only while it is still the host's.
  if (McpClient found = s->clients->find(id); found && opened_here(found) && s->clients->remove(id, found))
    found->disconnect();
  return {};
}

std::shared_ptr<remote::mcp_core::McpAdapterEngine> create_gui_mcp_engine(std::shared_ptr<AppMcpBackendHost> host) {
  return remote::mcp_core::McpAdapterEngine::create(std::move(host));
}

Result<remote::mcp_core::McpTransferFolder> AppMcpBackendHost::transfer_folder() {
  const auto dir = data_dir();
  std::optional<std::filesystem::path> home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') home = std::filesystem::path(h);
  return open_mcp_transfer_folder(home, dir);
}

}  // namespace tavo::app::agent
