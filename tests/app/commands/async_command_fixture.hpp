#pragma once
// Asynchronous commands that need no connected host: a runtime of their own, a state in a
// test folder, the build's bodies behind a dispatcher the web shell can share too.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "app/commands/async_body.hpp"
#include "app/commands/body_registry.hpp"
#include "app/commands/command_test_support.hpp"
#include "app/startup/recording_events.hpp"
#include "base/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tavo::test {

class AsyncCommandFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create(2, "async-command-test");
    ASSERT_TRUE(rt) << rt.error();
    rt_ = std::move(*rt);
    handles_->set_state(state_);
    handles_->set_app(events_);
  }
  void TearDown() override {
    state_->agent_host->stop_lan_listener();
    rt_.reset();
  }

  /// The answer as JSON text, or "ERR " and the error text.
  std::string call(std::string_view name, std::string_view payload = "{}") {
    return answer_text(run_async_command(*dispatcher_, name, payload, rt_->executor()));
  }

  TempDir dir_{"tavo-async-command"};
  std::shared_ptr<app::RemoteAppState> state_ = isolated_state(dir_.path());
  std::unique_ptr<Runtime> rt_;
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  std::shared_ptr<app::commands::CommandHandles> handles_ = std::make_shared<app::commands::CommandHandles>();
  std::shared_ptr<const app::commands::CommandDispatcher> dispatcher_ =
      std::make_shared<const app::commands::CommandDispatcher>(handles_, app::commands::built_sync_bodies(),
                                                               app::commands::built_async_bodies());
};

}  // namespace tavo::test
