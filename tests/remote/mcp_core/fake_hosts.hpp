#pragma once
// A backend host with sessions the test makes: each is a real session record of the
// client library (what a finished connect builds), with no connection beneath it, so it
// reads as connected until the test ends it, and its targets change when the test pushes
// new ones. The test says which hosts may be connected and counts the connects.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "proto/messages/session_events.hpp"
#include "remote/client/session_core.hpp"
#include "remote/client/session_tasks.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/backend_host.hpp"

namespace tavo::test {

namespace mcp = remote::mcp_core;
namespace records = proto::records;

/// A display target of `width` x `height` (no MCP record unless given).
inline records::RemoteTargetSummary display_target(std::string id, std::uint32_t width = 1920,
                                                   std::uint32_t height = 1080,
                                                   std::optional<records::McpTargetCapabilities> scopes = std::nullopt) {
  records::RemoteTargetSummary t;
  t.id = std::move(id);
  t.name = "Display";
  t.status = "online";
  t.resolution = {width, height};
  t.refresh_rate = 60;
  t.capabilities.node_kind = records::RemoteNodeKind::LinuxDesktop;
  t.capabilities.mcp = std::move(scopes);
  return t;
}

class FakeMcpHosts final : public mcp::McpBackendHost {
 public:
  explicit FakeMcpHosts(std::filesystem::path dir = {}) : dir_(std::move(dir)) {}
  ~FakeMcpHosts() override {
    std::lock_guard lock(mu_);
    connected_.clear();
    sessions_.clear();
  }

  /// A new session of `host_id`, not in the connected table.
  mcp::McpClient make_session(const std::string& host_id, std::vector<records::RemoteTargetSummary> targets) {
    remote::client::detail::HandshakeState hs;
    hs.strand = boost::asio::make_strand(io_);
    hs.address = "127.0.0.1:17582";
    hs.latency_ms = 7;
    proto::messages::evt::Welcome welcome;
    welcome.host_id = host_id;
    welcome.host_name = "name of " + host_id;
    welcome.host_platform = "linux";
    welcome.targets = std::move(targets);
    welcome.host_identity_pubkey_hex = std::string(64, 'a');
    remote::client::detail::SessionInit init{&hs, &welcome};
    auto run = remote::client::detail::build_session(init);
    std::lock_guard lock(mu_);
    sessions_[run->session.get()] = run->core;
    return run->session;
  }
  /// A session of `host_id` in the connected table.
  mcp::McpClient add_connected(const std::string& host_id, std::vector<records::RemoteTargetSummary> targets) {
    auto c = make_session(host_id, std::move(targets));
    std::lock_guard lock(mu_);
    connected_[host_id] = c;
    return c;
  }
  /// New targets pushed by the host of `c`.
  void push_targets(const mcp::McpClient& c, std::vector<records::RemoteTargetSummary> targets) {
    std::lock_guard lock(mu_);
    sessions_.at(c.get())->inbox.on_targets(std::move(targets));
  }
  /// The session of `c` stays connected but every request it sends fails at once.
  void refuse_requests(const mcp::McpClient& c) {
    std::lock_guard lock(mu_);
    sessions_.at(c.get())->request_queue.close();
  }
  /// connect_authorized_device of `host_id` makes a new connected session with `targets`.
  void allow_connect(const std::string& host_id, std::vector<records::RemoteTargetSummary> targets) {
    std::lock_guard lock(mu_);
    connectable_[host_id] = std::move(targets);
  }
  /// The binary packets `c` queued for its host since the last call, taken.
  std::vector<std::vector<std::uint8_t>> take_queued_input(const mcp::McpClient& c) {
    std::lock_guard lock(mu_);
    std::vector<std::vector<std::uint8_t>> out;
    while (auto item = sessions_.at(c.get())->input_queue.try_pop()) out.push_back(std::move(item->bytes));
    return out;
  }
  int connects(const std::string& host_id) {
    std::lock_guard lock(mu_);
    return connects_[host_id];
  }
  /// Waits (bounded) until `host_id` was asked to connect `n` times.
  bool await_connects(const std::string& host_id, int n) {
    std::unique_lock lock(mu_);
    return asked_.wait_for(lock, std::chrono::seconds(20), [&] { return connects_[host_id] >= n; });
  }
  int disconnects(const std::string& host_id) {
    std::lock_guard lock(mu_);
    return disconnects_[host_id];
  }
  void set_devices(std::vector<boost::json::object> devices) {
    std::lock_guard lock(mu_);
    devices_ = std::move(devices);
  }
  int refreshes() {
    std::lock_guard lock(mu_);
    return refreshes_;
  }

  /// Transfers use `folder` (made when missing); none until set.
  void set_transfer_folder(std::filesystem::path folder) {
    std::filesystem::create_directories(folder);
    std::lock_guard lock(mu_);
    folder_ = std::filesystem::canonical(folder);
  }

  std::filesystem::path data_dir() override { return dir_; }
  // Plain opens with the last piece not followed: enough for tools whose checks come first.
  Result<mcp::McpTransferFolder> transfer_folder() override {
    std::lock_guard lock(mu_);
    if (folder_.empty()) return fail("no transfer folder in this test");
    mcp::McpTransferFolder out;
    out.path = folder_;
    out.open = [root = folder_](const std::filesystem::path& below, int flags,
                                bool create) -> std::expected<UniqueFd, int> {
      const auto at = below.empty() ? root : root / below;
      if (create) {
        std::error_code ec;
        std::filesystem::create_directories(at, ec);
      }
      UniqueFd fd(::open(at.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd.valid()) return std::unexpected(errno);
      return fd;
    };
    return out;
  }
  boost::asio::awaitable<void> refresh_known_devices() override {
    std::lock_guard lock(mu_);
    ++refreshes_;
    co_return;
  }
  std::vector<boost::json::object> list_known_devices() override {
    std::lock_guard lock(mu_);
    return devices_;
  }
  mcp::McpClient get_connected_client(std::string_view host_id) override {
    std::lock_guard lock(mu_);
    const auto found = connected_.find(std::string(host_id));
    return found == connected_.end() ? nullptr : found->second;
  }
  std::vector<mcp::McpClient> list_connected_clients() override {
    std::lock_guard lock(mu_);
    std::vector<mcp::McpClient> out;
    for (const auto& [id, c] : connected_) out.push_back(c);
    return out;
  }
  Result<std::string> open_trusted_ui_panel(std::string_view panel, std::optional<std::string_view>) override {
    return fail("MCP panel wakeup ('" + std::string(panel) + "') is only supported on desktop");
  }
  boost::asio::awaitable<mcp::McpResult<mcp::McpClient>> connect_authorized_device(std::string host_id) override {
    std::vector<records::RemoteTargetSummary> targets;
    {
      std::lock_guard lock(mu_);
      ++connects_[host_id];
      asked_.notify_all();
      const auto found = connectable_.find(host_id);
      if (found == connectable_.end()) {
        co_return std::unexpected(mcp::McpStructuredError::make(
            "CREDENTIAL_REQUIRED", "no saved credential for '" + host_id + "'", false, false));
      }
      targets = found->second;
    }
    co_return add_connected(host_id, std::move(targets));
  }
  Result<void> disconnect_device(std::string_view host_id) override {
    mcp::McpClient c;
    {
      std::lock_guard lock(mu_);
      ++disconnects_[std::string(host_id)];
      if (const auto found = connected_.find(std::string(host_id)); found != connected_.end()) {
        c = found->second;
        connected_.erase(found);
      }
    }
    if (c) c->disconnect();
    return {};
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path folder_;
  boost::asio::io_context io_;  // the sessions' strands; nothing runs on it
  std::mutex mu_;
  std::condition_variable asked_;
  std::map<const remote::client::TrpRemoteClient*, std::shared_ptr<remote::client::detail::SessionCore>> sessions_;
  std::map<std::string, mcp::McpClient> connected_;
  std::map<std::string, std::vector<records::RemoteTargetSummary>> connectable_;
  std::map<std::string, int> connects_;
  std::map<std::string, int> disconnects_;
  std::vector<boost::json::object> devices_;
  int refreshes_ = 0;
};

}  // namespace tavo::test
