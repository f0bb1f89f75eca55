#pragma once
// Calling a command as the page does: the payload read by the dispatcher, the body run,
// and the answer as JSON text (or "ERR " and the error text).

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/commands/dispatcher.hpp"

namespace tavo::test {

class CommandCaller {
 public:
  explicit CommandCaller(std::shared_ptr<app::RemoteAppState> state = nullptr) {
    handles_->set_state(std::move(state));
  }

  std::string operator()(std::string_view name, std::string_view payload = "{}") const {
    const auto* def = app::commands::find_command(name);
    if (def == nullptr) return "ERR no command " + std::string(name);
    auto prepared = dispatcher_.prepare(*def, boost::json::parse(payload).as_object());
    if (!prepared) return "ERR " + prepared.error();
    auto r = dispatcher_.run_sync(*prepared);
    if (!r) return "ERR " + r.error();
    return boost::json::serialize(std::get<boost::json::value>(*r));
  }

 private:
  std::shared_ptr<app::commands::CommandHandles> handles_ = std::make_shared<app::commands::CommandHandles>();
  app::commands::CommandDispatcher dispatcher_{handles_, app::commands::built_sync_bodies()};
};

}  // namespace tavo::test
