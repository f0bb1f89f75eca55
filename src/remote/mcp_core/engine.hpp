#pragma once
// The one object through which an AI agent uses the system over the Model Context
// Protocol. A transport reads one JSON-RPC message, hands its JSON value to
// handle_jsonrpc_value and writes the reply (none for a notification). The engine answers
// initialize, ping, tools/list and tools/call; a tools/call runs through the idempotency
// claim, the tool executor, the audit log and the wrapping into a tool result. At most 32
// requests with an id are handled at once.
//
// The engine also holds the owners every call shares, which the tools reach without it
// (tool.hpp): the control sessions of every host with the human's switches
// (control_sessions.hpp), the snapshot tokens and the attached terminals; beside them its
// own tables: the target sizes last seen and the idempotency store. It stores the
// switches in the local MCP policy and audits the human's operations. It reaches devices
// only through its McpBackendHost. Shared by reference count; every operation may run on
// any thread, each table behind its own lock, none held across a wait and none taken
// inside another, except the target-size table, which is held while an epoch is raised
// (target sizes first, then sessions).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "proto/records/entries.hpp"
#include "proto/records/targets.hpp"
#include "remote/mcp_core/audit.hpp"
#include "remote/mcp_core/backend_host.hpp"
#include "remote/mcp_core/control_session.hpp"
#include "remote/mcp_core/control_sessions.hpp"
#include "remote/mcp_core/error.hpp"
#include "remote/mcp_core/executor.hpp"
#include "remote/mcp_core/idempotency.hpp"
#include "remote/mcp_core/resolved_target.hpp"
#include "remote/mcp_core/snapshots.hpp"
#include "remote/mcp_core/terminal_views.hpp"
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
  /// Runs the tools; none: make_mcp_tool_executor().
  std::shared_ptr<McpToolExecutor> executor;
  /// Epoch milliseconds for idempotency entries and audit records; none: the system clock.
  std::function<std::uint64_t()> wall_clock_ms;
  /// The monotonic clock of mode leases; none: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> monotonic_clock;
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

  /// The control sessions of every host, the bound hosts and the human's switches as
  /// they stand (control_sessions.hpp).
  McpControlSessions& sessions() { return sessions_; }
  /// The terminals agents attached (terminal_views.hpp). A host's views go when it is
  /// unbound, all of them when every session is reset.
  McpTerminalViews& terminal_views() { return terminal_views_; }
  /// The snapshot tokens, their counter and the monitor sizes of the last captures
  /// (snapshots.hpp), on the engine's clocks.
  McpSnapshots& snapshots() { return snapshots_; }

  // ---- For the application -----------------------------------------------------------

  /// The human sent input to the host through this program (McpControlSessions::note_human_input).
  void note_human_input(std::string_view host_id) { sessions_.note_human_input(host_id); }
  /// The application let the host go (McpControlSessions::unmark_host_bound).
  void unmark_host_bound(std::string_view host_id) { sessions_.unmark_host_bound(host_id); }
  /// Whether the host must stay connected for an agent (McpControlSessions::has_active_bound_session).
  bool has_active_bound_session(std::string_view host_id) { return sessions_.has_active_bound_session(host_id); }
  /// Ends every control session and forgets every binding, lease, target size and
  /// idempotency entry (the account was signed out). During the global pause only its
  /// row stays, epoch raised. The switches stay.
  void reset_all_sessions();

  // ---- Resolution --------------------------------------------------------------------

  /// The connected host and the target a call names ("host_id", "target_id": strings,
  /// trimmed, blank counts as absent). A named host that is not connected, or without a
  /// name the last bound host when none is connected, is connected through the backend
  /// (once, epoch raised); several connected hosts and no name is AMBIGUOUS_HOST. Then as
  /// finish_resolving_target. Errors: HOST_NOT_CONNECTED (the connect's own error is
  /// dropped), AMBIGUOUS_HOST, SESSION_LOST (retryable), TARGET_NOT_FOUND. `arguments` is
  /// read before the first wait.
  boost::asio::awaitable<McpResult<McpResolvedTarget>> resolve_client_and_target(const boost::json::value& arguments);
  /// Binds the client's host (last active) and picks the named target of its cached list,
  /// or the first; a target seen before at another size raises the host's epoch.
  McpResult<McpResolvedTarget> finish_resolving_target(McpClient client, const boost::json::value& arguments);

  // ---- The human's switches ----------------------------------------------------------

  bool ui_allow_agent_operate() const { return sessions_.ui_allow_agent_operate(); }
  bool ui_global_human_paused() const { return sessions_.ui_global_human_paused(); }
  /// Sets whether an agent may leave the view mode once it is stored in the local policy,
  /// and audits the change. Off: every lease goes, every session out of view returns to view
  /// (epoch raised) and the held inputs of every connected client are released. Error: the
  /// save's ("SAVE_FAILED: ..."), the switch then as it was.
  Result<void> ui_set_allow_agent_operate(bool allow);
  /// Pauses or resumes one host (the id trimmed) or, for a blank id, "*" or "__global__",
  /// every host (stored in the local policy). Raises the epochs concerned, releases held
  /// inputs when pausing, wakes the waits of the calls concerned, audits. Gives the
  /// host's effective session (the "__global__" row's for the global form). The global
  /// pause the policy cannot store still holds at once (agents are stopped first) and the
  /// error says so; a global resume the policy cannot store is refused with the save's error.
  Result<McpSessionTriad> ui_set_human_pause(std::string_view host_id, bool paused);
  /// One object per host that is paused, out of view or held: {"host_id", "mode",
  /// "mode_lease_remaining_ms" (null without a lease), "paused", "holder", "epoch"};
  /// "__global__" first while the global pause is on, then the sessions, then (during the
  /// global pause) the connected hosts without one.
  boost::json::array ui_list_control_states();
  /// Writes the two switches into the local policy (its gateway switch kept). Error: the save's.
  Result<void> store_local_policy(bool allow_agent_operate, bool global_paused);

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
  McpAdapterEngine(std::shared_ptr<McpBackendHost> backend, McpEngineOptions options,
                   const vault::PersistedMcpLocalPolicy& policy);
  std::uint64_t wall_ms() const;
  boost::asio::awaitable<McpResult<McpResolvedTarget>> resolve_named(std::optional<std::string> host_id,
                                                                     std::optional<std::string> target_id);
  // connect_authorized_device for resolution: a connected client (epoch raised, audited)
  // or none.
  boost::asio::awaitable<McpClient> reconnect_for_resolution(std::string host_id);
  McpResult<McpResolvedTarget> pick_target(McpClient client, const std::optional<std::string>& target_id);
  // Releases what an agent may hold pressed on every connected client (or on `host_id`'s).
  void release_held_inputs(std::optional<std::string_view> host_id);
  boost::asio::awaitable<boost::json::value> run_claimed_tool(std::string name, boost::json::value arguments,
                                                              std::optional<std::string> key,
                                                              std::optional<IdemClaimGuard> guard, bool audited,
                                                              std::chrono::steady_clock::time_point start);

  std::shared_ptr<McpBackendHost> backend_;
  std::shared_ptr<McpToolExecutor> executor_;
  McpEngineOptions options_;
  McpIdemStore idem_store_;
  std::atomic<std::size_t> in_flight_{0};
  // Held while one of the two switches is stored and then set, so that the file always
  // holds the pair in force.
  std::mutex ui_policy_lock_;

  McpTerminalViews terminal_views_;
  McpControlSessions sessions_;  // after the terminal views it drops from
  McpSnapshots snapshots_;
};

/// Changes the local MCP policy of `data_dir` as one read-modify-write under the data
/// directory's migrate lock (a damaged file was kept aside by the read). Nothing without a
/// data directory. Error: the save's ("SAVE_FAILED: ... was not saved: ...").
Result<void> update_mcp_local_policy(const std::filesystem::path& data_dir,
                                     const std::function<void(vault::PersistedMcpLocalPolicy&)>& change);

}  // namespace tavo::remote::mcp_core
