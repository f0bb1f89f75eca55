#pragma once
// What the command tests share: an application state of its own under a test folder (no
// mesh agent; the local host's home inside the folder, no discovery port) and one call
// through the dispatcher, answered as text.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/commands/async_body.hpp"
#include "app/commands/body_registry.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/state/remote_app_state.hpp"

namespace tavo::test {

/// A state in `base`/"data".
inline std::shared_ptr<app::RemoteAppState> isolated_state(const std::filesystem::path& base,
                                                           app::SilentUpgradeLimits silent_upgrade = {},
                                                           std::optional<std::string> host_platform = std::nullopt) {
  app::RemoteAppStateOptions o;
  o.start_mesh_agent = false;
  o.silent_upgrade_limits = silent_upgrade;
  o.adjust_agent_host = [base, host_platform](app::LocalAgentHostConfig& c) {
    c.home = base / "home";
    c.discovery_port = 0;
    if (host_platform) c.platform = *host_platform;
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

/// The answer of an asynchronous command whose body runs on `ex` (the runtime the
/// sessions it uses live on); "step did not finish" after 60 s.
inline app::commands::CommandResult run_async_command(const app::commands::CommandDispatcher& dispatcher,
                                                      std::string_view name, std::string_view payload,
                                                      const boost::asio::any_io_executor& ex,
                                                      std::string window = "main") {
  const auto* def = app::commands::find_command(name);
  auto prepared = dispatcher.prepare(*def, payload);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  prepared->window = std::move(window);
  const auto* entry = dispatcher.async_body(*def);
  if (entry == nullptr) return std::unexpected(app::commands::not_built(name));
  // On a strand of its own, as the shell runs an asynchronous command.
  auto done = boost::asio::co_spawn(boost::asio::make_strand(ex), entry->body(std::move(*prepared)),
                                    boost::asio::use_future);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return std::unexpected(std::string("step did not finish"));
  return done.get();
}

/// A command's answer as JSON text, or "ERR " and the error text.
inline std::string answer_text(const app::commands::CommandResult& r) {
  if (!r) return "ERR " + r.error();
  return boost::json::serialize(std::get<boost::json::value>(*r));
}

/// The answer of a synchronous command as JSON text, or "ERR " and the error text.
inline std::string call_command(const app::commands::CommandDispatcher& dispatcher, std::string_view name,
                                std::string_view payload) {
  return answer_text(run_command(dispatcher, name, payload));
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
  app::commands::CommandDispatcher dispatcher_{handles_, app::commands::built_sync_bodies(),
                                              app::commands::built_async_bodies()};
};

}  // namespace tavo::test
