#pragma once
// The one entry of the page into the native side: finds the command by name, reads its
// arguments in the command's order, takes the handles it names and runs its body. It
// holds no state of its own and checks no access (the shell admitted the call).
//
// A command whose body is not in this build answers "NOT_BUILT: <name>" after its
// arguments have been read, so argument errors are already the final ones. Bodies are
// found by table index, synchronous ones here, asynchronous ones (async_body.hpp) beside.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "app/commands/call_owners.hpp"
#include "app/commands/command_args.hpp"
#include "app/commands/command_table.hpp"
#include "base/result.hpp"

namespace tavo::app {
class AppEvents;
class RemoteAppState;
}

namespace tavo::app::commands {

/// A command's answer: JSON (null for a command that returns nothing), or raw bytes.
using CommandOutput = std::variant<boost::json::value, std::vector<std::uint8_t>>;
using CommandResult = Result<CommandOutput>;

class CommandHandles;

/// One call with its arguments read and its handles taken.
struct CommandCall {
  const CommandDef* def = nullptr;
  CommandArgs args;
  std::shared_ptr<RemoteAppState> state;  // set when the command takes `state`
  CallOwners owners;                      // the owners the command's row names
  std::shared_ptr<AppEvents> app;
  std::shared_ptr<const CommandHandles> handles;  // the application's services
  std::string window = "main";  // the label of the page's window that made the call
};

using SyncBody = CommandResult (*)(const CommandCall& call);

struct SyncBodyEntry {
  std::string_view name;
  SyncBody body;
};

struct AsyncBodyEntry;  // async_body.hpp

/// "NOT_BUILT: <name>": the answer of a command whose body this build lacks.
std::string not_built(std::string_view name);

/// The answer of a call on a command taking `state` or an owner before the state is set
/// up.
std::string state_not_ready(std::string_view name);

/// The handles the dispatcher hands to bodies, set by start-up once it has them (the
/// shell starts before the state exists). Any thread may use it.
class CommandHandles {
 public:
  /// Starts the loopback frame server over the state; its port, 0 when it cannot start.
  using FrameServerStarter = std::function<std::uint16_t(const std::shared_ptr<RemoteAppState>&)>;
  /// Starts the loopback MCP gateway over the state's engine; its port, 0 when it cannot
  /// start.
  using McpGatewayStarter = std::function<std::uint16_t(const std::shared_ptr<RemoteAppState>&)>;
  /// Ends the application's run the way a stop request does (exit code 0).
  using QuitRequester = std::function<void()>;

  void set_state(std::shared_ptr<RemoteAppState> state);
  void set_app(std::shared_ptr<AppEvents> app);
  void set_frame_server_starter(FrameServerStarter start);
  void set_mcp_gateway_starter(McpGatewayStarter start);
  void set_quit_requester(QuitRequester quit);
  /// Null until set.
  std::shared_ptr<RemoteAppState> state() const;
  std::shared_ptr<AppEvents> app() const;
  /// 0 while no starter is set.
  std::uint16_t start_frame_server(const std::shared_ptr<RemoteAppState>& state) const;
  /// 0 while no starter is set.
  std::uint16_t start_mcp_gateway(const std::shared_ptr<RemoteAppState>& state) const;
  /// Asks the application to end its run; nothing while no requester is set.
  void request_quit() const;

 private:
  std::uint16_t run_starter(FrameServerStarter CommandHandles::*slot,
                            const std::shared_ptr<RemoteAppState>& state) const;

  mutable std::mutex lock_;
  std::shared_ptr<RemoteAppState> state_;
  std::shared_ptr<AppEvents> app_;
  FrameServerStarter start_frame_server_;
  McpGatewayStarter start_mcp_gateway_;
  QuitRequester quit_;
};

class CommandDispatcher {
 public:
  /// `sync_bodies` and `async_bodies`: the bodies of this build (each name a command of
  /// the table in that mode, at most once).
  CommandDispatcher(std::shared_ptr<const CommandHandles> handles, std::span<const SyncBodyEntry> sync_bodies,
                    std::span<const AsyncBodyEntry> async_bodies);
  CommandDispatcher(std::shared_ptr<const CommandHandles> handles, std::span<const SyncBodyEntry> sync_bodies);
  ~CommandDispatcher();
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;

  /// Reads the arguments from the page's JSON text and takes the handles of `def`'s
  /// call, of the state's owners only those its row names; the first failing argument's
  /// text (or the state-not-ready text) on failure.
  Result<CommandCall> prepare(const CommandDef& def, std::string_view payload) const;

  /// Runs a synchronous call's body, or answers NOT_BUILT.
  CommandResult run_sync(const CommandCall& call) const;

  /// The asynchronous body of `def`; null when `def` is synchronous or not built.
  const AsyncBodyEntry* async_body(const CommandDef& def) const;

  /// Whether `def` has a body in this build.
  bool built(const CommandDef& def) const;

 private:
  std::shared_ptr<const CommandHandles> handles_;
  std::vector<SyncBody> sync_bodies_;          // by table index; null: not built
  std::vector<AsyncBodyEntry> async_bodies_;  // by table index; null body: not built
};

}  // namespace tavo::app::commands
