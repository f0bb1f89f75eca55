#pragma once
// The MCP engine with its real executor, acting through our real controller session on our
// host server over a fake backend. The backend keeps a clipboard, answers telemetry, a UI
// tree and key combinations, records the input it is sent, and checks an agent's requests
// against the MCP grants of its first target, as a host does.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "remote/client/trp_remote_client.hpp"
#include "remote/client/typed_requests.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/mcp_core/executor.hpp"
#include "remote/mcp_core/json_text.hpp"
#include "remote/road/real_client_fixture.hpp"
#include "remote/vault/mcp_policy.hpp"

namespace tavo::test {

namespace mcp = remote::mcp_core;
namespace rec = proto::records;

/// Every MCP grant on, or as given.
inline rec::McpTargetCapabilities mcp_grants(bool screen_capture = true, bool gui_input = true) {
  rec::McpTargetCapabilities m;
  m.mcp_allowed = true;
  m.allow_screen_capture = screen_capture;
  m.allow_gui_input = gui_input;
  m.allow_terminal_exec = true;
  m.supports_a11y_tree = true;
  return m;
}

/// A screen of `kind`, 1920 x 1080, with clipboard sync and every grant.
inline rec::RemoteTargetSummary agent_target(rec::RemoteNodeKind kind = rec::RemoteNodeKind::WindowsDesktop) {
  auto t = target_named("screen");
  t.resolution = {1920, 1080};
  t.refresh_rate = 60;
  t.capabilities.node_kind = kind;
  t.capabilities.transfer.clipboard_sync = true;
  t.capabilities.mcp = mcp_grants();
  return t;
}

class AgentToolHost : public FakeHostBackend {
 public:
  std::string clipboard = "on the host";
  std::optional<rec::RemoteSystemTelemetry> telemetry;
  std::vector<srv::UiTreeOutcome> trees;  // served in turn, the last one again and again
  std::vector<std::string> tree_asks;      // "{depth} {nodes} {clickable_only}" as the host read them
  std::vector<std::string> combos;        // key combinations pressed
  std::vector<std::string> agent_checks;  // "{capability}" of every agent request checked
  int clipboard_reads = 0;

  Result<std::string> get_clipboard(std::string_view) override {
    return locked([&] {
      ++clipboard_reads;
      return clipboard;
    });
  }
  Result<void> set_clipboard(std::string_view, std::string_view text) override {
    locked([&] { clipboard = std::string(text); });
    return {};
  }
  std::optional<rec::RemoteSystemTelemetry> system_telemetry(std::string_view) override {
    return locked([&] { return telemetry; });
  }
  Result<srv::UiTreeOutcome> inspect_ui_tree(std::string_view, std::uint8_t depth, std::uint16_t nodes,
                                             bool clickable_only) override {
    std::lock_guard lock(mu);
    tree_asks.push_back(std::to_string(depth) + " " + std::to_string(nodes) + " " + (clickable_only ? "1" : "0"));
    tree_read_.notify_all();
    if (trees.empty()) return fail("no tree");
    return trees[std::min(tree_asks.size(), trees.size()) - 1];
  }
  std::size_t tree_reads() { return locked([&] { return tree_asks.size(); }); }
  /// Whether the tree was read `n` times within `limit`.
  bool wait_tree_reads(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return tree_read_.wait_for(lock, limit, [&] { return tree_asks.size() >= n; });
  }
  Result<std::string> send_key_combo(std::string_view, std::string_view combo) override {
    locked([&] { combos.emplace_back(combo); });
    return std::string("pressed");
  }
  Result<void> check_mcp_permission(bool mcp_origin, std::string_view capability) override {
    if (!mcp_origin) return {};
    std::lock_guard lock(mu);
    agent_checks.emplace_back(capability);
    const auto& mcp = targets.empty() ? std::nullopt : targets.front().capabilities.mcp;
    const bool granted = mcp && mcp->mcp_allowed &&
                         ((capability == "screen_capture" && mcp->allow_screen_capture) ||
                          (capability == "gui_input" && mcp->allow_gui_input));
    if (granted) return {};
    return fail("controlled host has not granted MCP permission '" + std::string(capability) + "'");
  }

 private:
  std::condition_variable tree_read_;
};

/// The engine's backend: the one session of the test.
class OneSessionBackend final : public mcp::McpBackendHost {
 public:
  explicit OneSessionBackend(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void set(mcp::McpClient c) {
    std::lock_guard lock(mu_);
    client_ = std::move(c);
  }
  std::filesystem::path data_dir() override { return dir_; }
  boost::asio::awaitable<void> refresh_known_devices() override { co_return; }
  std::vector<boost::json::object> list_known_devices() override { return {}; }
  mcp::McpClient get_connected_client(std::string_view host_id) override {
    std::lock_guard lock(mu_);
    return client_ && client_->host_id() == host_id ? client_ : nullptr;
  }
  std::vector<mcp::McpClient> list_connected_clients() override {
    std::lock_guard lock(mu_);
    if (!client_) return {};
    return {client_};
  }
  Result<std::string> open_trusted_ui_panel(std::string_view, std::optional<std::string_view>) override {
    return fail("no panels here");
  }
  boost::asio::awaitable<mcp::McpResult<mcp::McpClient>> connect_authorized_device(std::string) override {
    co_return std::unexpected(mcp::McpStructuredError::make("HOST_NOT_CONNECTED", "not here", false, false));
  }
  Result<void> disconnect_device(std::string_view) override { return {}; }

 private:
  std::filesystem::path dir_;
  std::mutex mu_;
  mcp::McpClient client_;
};

class AgentToolTest : public RealClientTest {
 protected:
  void SetUp() override {
    RealClientTest::SetUp();
    host_ = std::make_shared<AgentToolHost>();
    host_->identity.host_id = backend_->identity.host_id;
    host_->pin = backend_->pin;
    backend_ = host_;
  }
  // The session goes before the runtime it runs on.
  void TearDown() override {
    if (session_) session_->disconnect();
    engine_.reset();
    sessions_->set(nullptr);
    session_.reset();
    RealClientTest::TearDown();
  }

  /// Starts the host with `targets`, connects our session and hands it to the engine (the
  /// allow-operate switch on).
  void start_with(std::vector<rec::RemoteTargetSummary> targets) {
    host_->locked([&] { host_->targets = std::move(targets); });
    ASSERT_TRUE(start());
    auto connected = connect(request(*backend_->pin));
    ASSERT_TRUE(connected) << connected.error();
    session_ = *connected;
    ASSERT_TRUE(remote::vault::save_mcp_local_policy(dir_.path(), {false, true, false}));
    sessions_->set(session_);
    engine_ = mcp::McpAdapterEngine::create(sessions_);
  }
  std::string host_id() const { return host_->identity.host_id; }
  void set_mode(mcp::McpControlMode mode) {
    ASSERT_TRUE(engine_->sessions().apply_control_mode_and_lease(host_id(), mode, std::nullopt, std::nullopt));
  }

  mcp::McpToolOutcome call(std::string_view name, const boost::json::value& arguments) {
    return on_runtime(mcp::make_mcp_tool_executor()->execute_tool_inner(*engine_, std::string(name), arguments,
                                                                          std::chrono::steady_clock::now()));
  }
  mcp::McpToolOutcome call_text(std::string_view name, std::string_view arguments) {
    return call(name, boost::json::parse(arguments));
  }
  mcp::McpToolOutcome call(std::string_view name, const char* arguments = "{}") { return call_text(name, arguments); }
  /// "CODE: message" of a failure, else the result's compact text.
  std::string run(std::string_view name, std::string_view arguments = "{}") {
    const auto r = call_text(name, arguments);
    return r ? mcp::compact_json(r->result) : r.error().code + ": " + r.error().message;
  }

  std::shared_ptr<AgentToolHost> host_;
  std::shared_ptr<OneSessionBackend> sessions_ = std::make_shared<OneSessionBackend>(dir_.path());
  TrpRemoteClient::Ptr session_;
  std::shared_ptr<mcp::McpAdapterEngine> engine_;
};

}  // namespace tavo::test
