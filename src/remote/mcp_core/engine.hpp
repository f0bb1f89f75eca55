#pragma once
// The one object through which an AI agent uses the system over the Model Context
// Protocol. A transport reads one JSON-RPC message, hands its JSON value to
// handle_jsonrpc_value and writes the reply (none for a notification). The engine answers
// initialize, ping, tools/list and tools/call; a tools/call runs through the idempotency
// claim, the tool executor, the audit log and the wrapping into a tool result. At most 32
// requests with an id are handled at once.
//
// The engine also holds the state every call shares: the hosts an agent bound, the
// idempotency store and the two switches of the local MCP policy. It reaches devices only
// through its McpBackendHost. Shared by reference count; every operation may run on any
// thread, each table behind its own lock, none held across a wait.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "remote/mcp_core/audit.hpp"
#include "remote/mcp_core/backend_host.hpp"
#include "remote/mcp_core/error.hpp"
#include "remote/mcp_core/executor.hpp"
#include "remote/mcp_core/idempotency.hpp"
#include "remote/vault/mcp_policy.hpp"

namespace tavo::remote::mcp_core {

/// The protocol version initialize always answers.
inline constexpr std::string_view kMcpProtocolVersion = "2025-03-26";
inline constexpr std::string_view kMcpServerName = "tavo-remote-mcp";
inline constexpr std::size_t kMaxInFlightRequests = 32;
/// A tool result larger than this (compact JSON) is refused rather than sent.
inline constexpr std::size_t kMaxToolResultBytes = 16 * 1024 * 1024;
/// An agent's idem_key longer than this is refused before any claim.
inline constexpr std::size_t kMaxIdemKeyBytes = 256;

/// The guidance sent to the agent in the initialize result.
std::string_view mcp_instructions();

struct McpEngineOptions {
  /// Runs the tools; none: the executor of tools not built yet.
  std::shared_ptr<McpToolExecutor> executor;
  /// Epoch milliseconds for idempotency entries and audit records; none: the system clock.
  std::function<std::uint64_t()> wall_clock_ms;
  /// The "version" of "serverInfo"; none: the application's display version.
  std::optional<std::string> display_version;
  std::uint64_t audit_max_file_bytes = kAuditMaxFileBytes;
  std::size_t max_tool_result_bytes = kMaxToolResultBytes;
};

class McpAdapterEngine : public std::enable_shared_from_this<McpAdapterEngine> {
 public:
  /// Reads the two switches from the local MCP policy of the backend's data directory
  /// (closed without one: operate not allowed, no pause).
  static std::shared_ptr<McpAdapterEngine> create(std::shared_ptr<McpBackendHost> backend,
                                                  McpEngineOptions options = {});
  McpAdapterEngine(const McpAdapterEngine&) = delete;
  McpAdapterEngine& operator=(const McpAdapterEngine&) = delete;

  /// One JSON-RPC message to its reply, or none (notifications, messages without an id,
  /// anything that is not an object). Never fails: every problem is a reply or no reply.
  boost::asio::awaitable<std::optional<boost::json::value>> handle_jsonrpc_value(boost::json::value request);

  /// The body of tools/call: always a tool result, failures included.
  boost::asio::awaitable<boost::json::value> dispatch_tool_call(std::string name, boost::json::value arguments);

  McpBackendHost& backend() { return *backend_; }
  /// The version the engine reports as its server's ("serverInfo" of initialize).
  std::string display_version() const;
  McpIdemStore& idem_store() { return idem_store_; }
  /// Requests with an id being handled now.
  std::size_t in_flight() const { return in_flight_.load(std::memory_order_acquire); }

  // ---- Hosts an agent bound --------------------------------------------------------

  /// The host joins the bound hosts and becomes the last active host.
  void mark_host_bound(std::string_view host_id);
  /// Trimmed; an empty id does nothing. The host leaves the bound hosts (and stops being
  /// the last active host).
  void unmark_host_bound(std::string_view host_id);
  /// Whether an agent's control session is bound to the host (trimmed; empty: false).
  bool has_active_bound_session(std::string_view host_id);
  /// The host most recently bound, if any.
  std::optional<std::string> last_active_host();
  /// Ends every control session and forgets every binding and idempotency entry (the
  /// account was signed out). The switches stay.
  void reset_all_sessions();

  // ---- The human's switches ----------------------------------------------------------

  bool ui_allow_agent_operate() const { return allow_agent_operate_.load(std::memory_order_acquire); }
  bool ui_global_human_paused() const { return global_paused_.load(std::memory_order_acquire); }
  /// Sets whether an agent may leave the view mode, stores it in the local policy and
  /// audits the change.
  void ui_set_allow_agent_operate(bool allow);
  /// Writes the two switches into the local policy (its gateway switch kept).
  void persist_local_policy();

  // ---- Audit ---------------------------------------------------------------------------

  /// One tool-call record (never the call's arguments).
  void append_tool_call_audit(std::string_view tool_name, std::optional<std::string_view> host_id,
                              std::optional<std::string_view> idem_key, bool ok,
                              std::optional<std::string_view> error_code, IdemDeliveryState delivery, bool dirty);
  /// One record of a human's operation, with its redacted arguments as the summary.
  void append_audit(std::string_view op_name, std::optional<std::string_view> host_id,
                    const boost::json::value& arguments);
  /// The host a tool-call record names: "host_id" (else "addr") of the arguments, the
  /// result's "host_id", the only connected client, the last active host, or none.
  std::optional<std::string> infer_audit_host_id(const boost::json::value& arguments,
                                                 const boost::json::value* result);
  /// Redacts `record` and appends it to the audit log of the data directory.
  void write_audit_record(const boost::json::value& record);

 private:
  McpAdapterEngine(std::shared_ptr<McpBackendHost> backend, McpEngineOptions options);
  std::uint64_t wall_ms() const;
  boost::asio::awaitable<boost::json::value> run_claimed_tool(std::string name, boost::json::value arguments,
                                                              std::optional<std::string> key,
                                                              std::optional<IdemClaimGuard> guard, bool audited,
                                                              std::chrono::steady_clock::time_point start);

  std::shared_ptr<McpBackendHost> backend_;
  std::shared_ptr<McpToolExecutor> executor_;
  McpEngineOptions options_;
  McpIdemStore idem_store_;
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<bool> allow_agent_operate_{false};
  std::atomic<bool> global_paused_{false};

  std::shared_mutex bound_lock_;
  std::set<std::string, std::less<>> bound_hosts_;
  std::mutex last_active_lock_;
  std::optional<std::string> last_active_host_;
};

/// Changes the local MCP policy of `data_dir` as one read-modify-write under the data
/// directory's migrate lock. A damaged file is replaced whole, with one diagnostic line;
/// a failed save is dropped. Nothing without a data directory.
void update_mcp_local_policy(const std::filesystem::path& data_dir,
                             const std::function<void(vault::PersistedMcpLocalPolicy&)>& change);

}  // namespace tavo::remote::mcp_core
