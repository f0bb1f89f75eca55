#pragma once
// Real sessions with the state's own local host (ConnectedStateFixture), its requests
// served by the host's own request handling behind a recorder: every request the host
// read is kept (its params as compact text, keys in declared order), and a test may put a
// scripted answer, or none at all, in place of the host's for one method.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../connected_state_fixture.hpp"
#include "app/commands/async_body.hpp"
#include "app/commands/body_registry.hpp"
#include "app/commands/dispatcher.hpp"
#include "command_test_support.hpp"
#include "proto/messages/event.hpp"
#include "proto/messages/request.hpp"
#include "remote/server/request_dispatch.hpp"
#include "remote/server/request_handler.hpp"

namespace tavo::test {

class RecordingHost final : public remote::server::HostRequestHandler {
 public:
  using Outcome = remote::server::RequestOutcome;
  using Script = std::function<std::optional<Outcome>(const proto::messages::TrpRpcRequest&)>;

  boost::asio::awaitable<Outcome> handle_request(proto::messages::TrpRpcRequest& request,
                                                 std::optional<std::uint64_t> req_id,
                                                 remote::server::RequestContext ctx) override {
    const std::string method(proto::messages::request_method(request));
    Script script;
    {
      const auto read = boost::json::parse(proto::messages::write_request_text(request)).as_object();
      std::lock_guard guard(lock_);
      const auto* params = read.if_contains("params");
      seen_.emplace_back(method, params ? boost::json::serialize(*params) : std::string());
      if (auto it = scripts_.find(method); it != scripts_.end()) script = it->second;
    }
    if (script) {
      if (auto outcome = script(request)) co_return std::move(*outcome);
    }
    co_return co_await real_.handle_request(request, req_id, std::move(ctx));
  }

  /// `method` is answered by `script` (the host's own answer where it gives none).
  void script(std::string method, Script script) {
    std::lock_guard guard(lock_);
    scripts_[std::move(method)] = std::move(script);
  }
  /// `method` is answered with `reply` alone.
  void answer(std::string method, proto::messages::TrpRpcMessage reply) {
    script(std::move(method), [reply = std::move(reply)](const auto&) {
      Outcome o;
      o.replies.push_back(reply);
      return std::optional<Outcome>(std::move(o));
    });
  }
  /// `method` is never answered.
  void stay_silent(std::string method) {
    script(std::move(method), [](const auto&) { return std::optional<Outcome>(Outcome{}); });
  }
  /// The params of each `method` request read so far, oldest first.
  std::vector<std::string> params_of(std::string_view method) const {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (const auto& [m, p] : seen_)
      if (m == method) out.push_back(p);
    return out;
  }
  std::size_t requests_read() const {
    std::lock_guard guard(lock_);
    return seen_.size();
  }

 private:
  remote::server::HostRequestDispatcher real_;
  mutable std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> seen_;
  std::map<std::string, Script, std::less<>> scripts_;
};

/// The local host on `platform` ("ios" by default; a desktop name where a command needs
/// one) behind a RecordingHost, and the build's bodies over the state.
class RecordingHostFixture : public ConnectedStateFixture {
 protected:
  static constexpr const char* kHost = "host-under-test";

  explicit RecordingHostFixture(std::string platform = "ios") : platform_(std::move(platform)) {}

  void SetUp() override {
    app::RemoteAppStateOptions o;
    o.adjust_agent_host = [this](app::LocalAgentHostConfig& c) {
      c.home = dir_.path() / "home";
      c.discovery_port = 0;
      c.platform = platform_;
      c.server_options.request_handler = host_;
    };
    state_ = app::RemoteAppState::build(dir_.path() / "data", std::move(o));
    handles_->set_state(state_);
  }

  /// A live session registered under kHost.
  std::shared_ptr<remote::client::TrpRemoteClient> connect_host(remote::client::ClientTimings timings = {}) {
    auto client = connect(timings);
    put_client(kHost, client);
    return client;
  }

  /// An asynchronous command's answer as JSON text, or "ERR " and the error text. Needs a
  /// runtime: connect first.
  std::string call(std::string_view name, std::string_view payload) {
    return answer_text(run_async_command(dispatcher_, name, payload, rt_->executor()));
  }

  std::string platform_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::shared_ptr<app::commands::CommandHandles> handles_ = std::make_shared<app::commands::CommandHandles>();
  app::commands::CommandDispatcher dispatcher_{handles_, app::commands::built_sync_bodies(),
                                              app::commands::built_async_bodies()};
};

}  // namespace tavo::test
