#pragma once
// What the command tests share: an application state of its own under a test folder (no
// mesh agent; the local host's home inside the folder, no discovery port) and one call
// through the dispatcher, answered as text.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/commands/dispatcher.hpp"
#include "app/state/remote_app_state.hpp"

namespace tavo::test {

/// A state in `base`/"data".
inline std::shared_ptr<app::RemoteAppState> isolated_state(const std::filesystem::path& base) {
  app::RemoteAppStateOptions o;
  o.start_mesh_agent = false;
  o.adjust_agent_host = [base](app::LocalAgentHostConfig& c) {
    c.home = base / "home";
    c.discovery_port = 0;
  };
  return app::RemoteAppState::build(base / "data", std::move(o));
}

/// The answer of a synchronous command, its arguments read from `payload`.
inline app::commands::CommandResult run_command(const app::commands::CommandDispatcher& dispatcher,
                                                std::string_view name, std::string_view payload) {
  auto prepared = dispatcher.prepare(*app::commands::find_command(name), payload);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return dispatcher.run_sync(*prepared);
}

/// The answer of a synchronous command as JSON text, or "ERR " and the error text.
inline std::string call_command(const app::commands::CommandDispatcher& dispatcher, std::string_view name,
                                std::string_view payload) {
  auto r = run_command(dispatcher, name, payload);
  if (!r) return "ERR " + r.error();
  return boost::json::serialize(std::get<boost::json::value>(*r));
}

/// A dispatcher of the build's bodies over `state` (none: commands taking the state are
/// not ready), called as the page calls it.
class CommandCaller {
 public:
  explicit CommandCaller(std::shared_ptr<app::RemoteAppState> state = nullptr) {
    handles_->set_state(std::move(state));
  }

  std::string operator()(std::string_view name, std::string_view payload = "{}") const {
    if (app::commands::find_command(name) == nullptr) return "ERR no command " + std::string(name);
    return call_command(dispatcher_, name, payload);
  }

 private:
  std::shared_ptr<app::commands::CommandHandles> handles_ = std::make_shared<app::commands::CommandHandles>();
  app::commands::CommandDispatcher dispatcher_{handles_, app::commands::built_sync_bodies()};
};

}  // namespace tavo::test
