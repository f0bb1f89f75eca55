#pragma once
// One MCP tool, declared once: what tools/list shows of it (name, description, hints and
// the argument table its input schema is written from), the classes the engine decides by,
// what the executor checks before the body runs, and the body. Each tool is one such
// declaration in one file of tools/, listed once in tools/list order (tools/registry.cpp).
//
// For a tool that works on a resolved host the executor, in this order: resolves the host
// and target (once; for a sensitive tool that resolution is the end-to-end check's), runs
// the tool's first argument check, applies the gate (pause or mode), the screen need and
// the scope, and hands the body the host, the target and the session the gate read. So a
// host, mode or permission error comes before a bad argument, unless the tool's first check
// says otherwise. A body reads its arguments through the view of its own table and reaches
// the engine's owners it works with (sessions, snapshots, attached terminals, the backend
// host), never the engine.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "remote/mcp_core/control_session.hpp"
#include "remote/mcp_core/error.hpp"
#include "remote/mcp_core/executor.hpp"
#include "remote/mcp_core/resolved_target.hpp"
#include "remote/mcp_core/tool_args.hpp"

namespace tavo::remote::mcp_core {

class McpAdapterEngine;
class McpBackendHost;
class McpControlSessions;
class McpSnapshots;
class McpTerminalViews;
class McpToolCall;

/// The three behaviour hints of tools/list: advice to the agent, never decided by.
struct McpToolHints {
  bool read_only = false;
  bool destructive = false;
  bool open_world = false;
};

/// What the engine and its transports decide by: a mutating call gets an automatic
/// idempotency key, an audited one a record in the audit log, and a sensitive one (it
/// exposes or changes remote state) needs an end-to-end encrypted session. A call that only
/// reads changes nothing on the host or in the program an agent could meet twice, so a
/// transport whose engine ended without answering it may send it again, to another engine;
/// the call of any other tool reaches one engine at most once, and a transport that lost
/// its answer says that it may have run.
struct McpToolClasses {
  bool mutating = false;
  bool audited = false;
  bool sensitive = false;
  bool only_reads = false;
};

/// A tool that changes the host: an automatic idempotency key, an audit record and an
/// end-to-end encrypted session.
inline constexpr McpToolClasses kChangesHost{.mutating = true, .audited = true, .sensitive = true};
/// A tool that reads the host's state and nothing more: an end-to-end encrypted session.
inline constexpr McpToolClasses kReadsHost{.sensitive = true, .only_reads = true};
/// A tool that reads what the program knows (its devices, targets and forwards) and
/// nothing more.
inline constexpr McpToolClasses kReadsProgram{.only_reads = true};

/// The control check before the body, on the resolved host: not paused (the lease not
/// slid); background or operate mode (slid); the same or a single call's "lease_mode"; or
/// operate mode (slid). None: the body makes its own, or none.
enum class McpGate : std::uint8_t { none, not_paused, background_or_operate, call_lease, operate };

/// What a tool needs of its target's screen, checked after the gate and before the scope.
/// A headless target (a Linux server, or a screen 0 wide) is refused with `headless`
/// (CAPABILITY_UNSUPPORTED); a tool on the semantic UI tree also refuses, with `no_tree`,
/// a target that says nothing of MCP (before the scope) or offers no tree (after it).
/// Empty texts: no such need.
struct McpScreenNeed {
  std::string_view headless = {};
  std::string_view no_tree = {};
};

/// The refusal of a headless target by the tools that send it GUI input.
inline constexpr std::string_view kHeadlessGuiInput =
    "headless Linux server does not support GUI pointer/keyboard injection; use tavo_term_* or tavo_exec_command";

using McpToolBody = boost::asio::awaitable<McpToolOutcome> (*)(McpToolCall& call);
/// A check of the arguments that comes before the gate.
using McpArgumentCheck = McpResult<void> (*)(const McpArgs& args);

struct McpTool {
  std::string_view name;
  std::string_view description;
  McpToolHints hints;
  McpToolClasses classes;
  std::span<const McpArg> args;
  /// Whether the executor resolves the call's host and target before the body (then the
  /// checks below apply to them); otherwise the body finds its host itself, if it needs one.
  bool resolves_host = false;
  McpArgumentCheck check_first = nullptr;
  McpGate gate = McpGate::none;
  McpScreenNeed screen = {};
  /// The MCP permission the target must grant ("terminal_exec", "file_read", ...); none
  /// when empty.
  std::string_view scope = {};
  McpToolBody body = nullptr;
};

/// One call as its body sees it.
class McpToolCall {
 public:
  McpToolCall(const McpTool& tool, const McpArgs& args, McpAdapterEngine& engine,
              std::chrono::steady_clock::time_point started, std::uint64_t validate_ms);
  McpToolCall(const McpToolCall&) = delete;
  McpToolCall& operator=(const McpToolCall&) = delete;

  const McpTool& tool;
  const McpArgs& args;
  McpControlSessions& sessions;
  McpSnapshots& snapshots;
  McpTerminalViews& terminals;
  McpBackendHost& backend;
  /// When the engine took the call up, and the whole milliseconds from then to the
  /// executor's first step.
  std::chrono::steady_clock::time_point started;
  std::uint64_t validate_ms = 0;

  /// For a tool that resolves its host: the host and target the executor resolved, and
  /// the host's session as its gate read it (none read without a gate). Reached by a tool
  /// that finds its host itself, they stop the program: the declaration is wrong.
  const McpResolvedTarget& resolved() const;
  const McpClient& client() const { return resolved().client; }
  const proto::records::RemoteTargetSummary& target() const { return resolved().target; }
  const std::string& host() const;
  const McpSessionTriad& session() const;

  /// For a tool that finds its host itself: the host and target the call names, resolved
  /// now (McpAdapterEngine::resolve_client_and_target). A tool whose host the executor
  /// resolved never resolves again (it would act on another session than the one checked):
  /// that stops the program.
  boost::asio::awaitable<McpResult<McpResolvedTarget>> resolve();

  /// "timing_ms": {"validate", "ipc", "inject", "settle", "total" (until now)}.
  boost::json::object timing_ms(std::uint64_t ipc, std::uint64_t inject, std::uint64_t settle) const;

 private:
  friend class McpToolGate;
  McpAdapterEngine& engine_;
  std::optional<McpResolvedTarget> resolved_;
  McpSessionTriad session_;
};

/// `arguments` read by `tool`'s table.
inline McpArgs args_of(const McpTool& tool, const boost::json::value& arguments) {
  return McpArgs(tool.name, tool.args, arguments);
}

/// A successful result: `result` with "ok": true, and its delivery state.
McpToolOutcome tool_ok(boost::json::object result, IdemDeliveryState delivery = IdemDeliveryState::Acked);

/// Whole milliseconds from `start` until now.
std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start);

/// The screen need and then the scope of a tool (McpScreenNeed) on `target`.
McpResult<void> check_target_screen(const McpScreenNeed& need, std::string_view scope,
                                    const proto::records::RemoteTargetSummary& target);

/// The tools in tools/list order (tools/registry.cpp).
std::span<const McpTool* const> mcp_tool_registry();

/// The declaration of catalogue tool `name` (byte for byte), or null.
const McpTool* find_mcp_tool(std::string_view name);

}  // namespace tavo::remote::mcp_core
