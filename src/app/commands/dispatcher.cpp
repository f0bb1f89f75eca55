#include "app/commands/dispatcher.hpp"

#include <cstdlib>
#include <vector>

#include "app/commands/async_body.hpp"
#include "app/state/app_events.hpp"
#include "app/state/remote_app_state.hpp"

namespace tavo::app::commands {

std::string not_built(std::string_view name) {
  std::string s = "NOT_BUILT: ";
  s += name;
  return s;
}

std::string state_not_ready(std::string_view name) {
  std::string s = "STATE_NOT_READY: command ";
  s += name;
  s += " needs the application state, which start-up has not set up yet";
  return s;
}

void CommandHandles::set_state(std::shared_ptr<RemoteAppState> state) {
  std::lock_guard g(lock_);
  state_ = std::move(state);
}

void CommandHandles::set_app(std::shared_ptr<AppEvents> app) {
  std::lock_guard g(lock_);
  app_ = std::move(app);
}

void CommandHandles::set_frame_server_starter(FrameServerStarter start) {
  std::lock_guard g(lock_);
  start_frame_server_ = std::move(start);
}

std::uint16_t CommandHandles::start_frame_server(const std::shared_ptr<RemoteAppState>& state) const {
  return run_starter(&CommandHandles::start_frame_server_, state);
}

void CommandHandles::set_mcp_gateway_starter(McpGatewayStarter start) {
  std::lock_guard g(lock_);
  start_mcp_gateway_ = std::move(start);
}

std::uint16_t CommandHandles::start_mcp_gateway(const std::shared_ptr<RemoteAppState>& state) const {
  return run_starter(&CommandHandles::start_mcp_gateway_, state);
}

// The starter is copied out, so it runs without the lock.
std::uint16_t CommandHandles::run_starter(FrameServerStarter CommandHandles::*slot,
                                          const std::shared_ptr<RemoteAppState>& state) const {
  FrameServerStarter start;
  {
    std::lock_guard g(lock_);
    start = this->*slot;
  }
  return start ? start(state) : 0;
}

void CommandHandles::set_quit_requester(QuitRequester quit) {
  std::lock_guard g(lock_);
  quit_ = std::move(quit);
}

void CommandHandles::request_quit() const {
  QuitRequester quit;
  {
    std::lock_guard g(lock_);
    quit = quit_;
  }
  if (quit) quit();
}

std::shared_ptr<RemoteAppState> CommandHandles::state() const {
  std::lock_guard g(lock_);
  return state_;
}

std::shared_ptr<AppEvents> CommandHandles::app() const {
  std::lock_guard g(lock_);
  return app_;
}

namespace {
// A body under a wrong name or mode is a build mistake that the table test names; it
// must never be reachable under another command.
std::size_t index_for(std::string_view name, CommandMode mode) {
  const CommandDef* def = find_command(name);
  if (def == nullptr || def->mode != mode) std::abort();
  return command_index(*def);
}
}  // namespace

CommandDispatcher::CommandDispatcher(std::shared_ptr<const CommandHandles> handles,
                                     std::span<const SyncBodyEntry> sync_bodies,
                                     std::span<const AsyncBodyEntry> async_bodies)
    : handles_(std::move(handles)), sync_bodies_(kCommandCount, nullptr), async_bodies_(kCommandCount) {
  for (const auto& b : sync_bodies) sync_bodies_[index_for(b.name, CommandMode::sync)] = b.body;
  for (const auto& b : async_bodies) async_bodies_[index_for(b.name, CommandMode::async)] = b;
}

CommandDispatcher::CommandDispatcher(std::shared_ptr<const CommandHandles> handles,
                                     std::span<const SyncBodyEntry> sync_bodies)
    : CommandDispatcher(std::move(handles), sync_bodies, {}) {}

CommandDispatcher::~CommandDispatcher() = default;

Result<CommandCall> CommandDispatcher::prepare(const CommandDef& def, std::string_view payload) const {
  CommandCall call;
  call.def = &def;
  call.handles = handles_;
  call.owners.command_ = def.name;
  auto take_handle = [&](ArgKind kind) -> std::optional<std::string> {
    if (kind == ArgKind::state) {
      call.state = handles_->state();
      if (!call.state) return state_not_ready(def.name);
    } else if (kind == ArgKind::app) {
      call.app = handles_->app();
    } else if (is_owner(kind)) {
      if (!call.owners.state_) call.owners.state_ = handles_->state();
      if (!call.owners.state_) return state_not_ready(def.name);
      call.owners.named_ |= 1u << owner_index(kind);
    }
    return std::nullopt;
  };
  auto args = read_command_args(def, payload, take_handle);
  if (!args) return fail(std::move(args.error()));
  call.args = std::move(*args);
  return call;
}

CommandResult CommandDispatcher::run_sync(const CommandCall& call) const {
  const SyncBody body = sync_bodies_[command_index(*call.def)];
  if (body == nullptr) return fail(not_built(call.def->name));
  return body(call);
}

const AsyncBodyEntry* CommandDispatcher::async_body(const CommandDef& def) const {
  const AsyncBodyEntry& e = async_bodies_[command_index(def)];
  return e.body == nullptr ? nullptr : &e;
}

bool CommandDispatcher::built(const CommandDef& def) const {
  return sync_bodies_[command_index(def)] != nullptr || async_bodies_[command_index(def)].body != nullptr;
}

}  // namespace tavo::app::commands
