#pragma once
// The live commands called through the dispatcher, over a state with real sessions to
// its own local host.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "app/commands/body_registry.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/commands/command_test_support.hpp"
#include "app/connected_state_fixture.hpp"
#include "app/startup/recording_events.hpp"

namespace tavo::test {

class LiveCommandFixture : public ConnectedStateFixture {
 protected:
  void SetUp() override {
    ConnectedStateFixture::SetUp();
    handles_->set_state(state_);
    handles_->set_app(events_);
  }

  app::commands::CommandResult run(std::string_view name, std::string_view payload) {
    return run_command(dispatcher_, name, payload);
  }

  /// The JSON answer as text, or "ERR " and the error text.
  std::string call(std::string_view name, std::string_view payload) { return call_command(dispatcher_, name, payload); }

  /// A live session registered under `host_id`.
  std::shared_ptr<remote::client::TrpRemoteClient> connect_as(const std::string& host_id) {
    auto client = connect();
    put_client(host_id, client);
    return client;
  }

  std::shared_ptr<app::commands::CommandHandles> handles_ = std::make_shared<app::commands::CommandHandles>();
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  app::commands::CommandDispatcher dispatcher_{handles_, app::commands::built_sync_bodies()};
};

}  // namespace tavo::test
