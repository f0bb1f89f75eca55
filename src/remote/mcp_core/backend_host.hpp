#pragma once
// How the MCP engine reaches the application: its data directory, the devices it knows
// and the connected sessions, connecting a device that is already paired or authorized,
// and the trusted panels where the human enters credentials. The application implements
// it once; every operation may be called from any task, also at the same time.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "remote/mcp_core/error.hpp"

namespace tavo::remote::client {
class TrpRemoteClient;
}

namespace tavo::remote::mcp_core {

using McpClient = std::shared_ptr<client::TrpRemoteClient>;

/// The one folder of this device that an agent's file transfers read from and write to.
struct McpTransferFolder {
  std::filesystem::path path;  // canonical
  /// Opens `below` (relative, no ".." pieces; empty: the folder) beneath the folder with no
  /// link followed on the way (`flags` as for open(2)); with `create` the missing folders
  /// are made 0700 and the folder itself is opened. Failure: the errno (EXDEV or ELOOP
  /// when a link was met).
  std::function<std::expected<UniqueFd, int>(const std::filesystem::path& below, int flags, bool create)> open;
};

class McpBackendHost {
 public:
  virtual ~McpBackendHost() = default;
  /// The application's data directory; empty when there is none (then nothing of the
  /// engine is stored).
  virtual std::filesystem::path data_dir() = 0;
  /// Brings the list of known devices up to date; reports no failure.
  virtual boost::asio::awaitable<void> refresh_known_devices() = 0;
  /// One JSON object per known device ("host_id" among its fields).
  virtual std::vector<boost::json::object> list_known_devices() = 0;
  /// The host's client when it is still connected; none otherwise.
  virtual McpClient get_connected_client(std::string_view host_id) = 0;
  /// Every connected client.
  virtual std::vector<McpClient> list_connected_clients() = 0;
  /// Asks the local trusted interface to show `panel` (for `host_id`): a detail text.
  virtual Result<std::string> open_trusted_ui_panel(std::string_view panel, std::optional<std::string_view> host_id) = 0;
  /// Connects a device already paired or authorized, never with credentials from the
  /// agent; failures are structured errors whose code tells the agent what to do.
  virtual boost::asio::awaitable<McpResult<McpClient>> connect_authorized_device(std::string host_id) = 0;
  /// Drops the host's client and disconnects it.
  virtual Result<void> disconnect_device(std::string_view host_id) = 0;
  /// The transfer folder, made 0700 on first use; the reason when there is none.
  virtual Result<McpTransferFolder> transfer_folder() { return fail("this device has no MCP transfer folder"); }
};

}  // namespace tavo::remote::mcp_core
