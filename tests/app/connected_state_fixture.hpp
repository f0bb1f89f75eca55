#pragma once
// An application state of its own for each test, and real client sessions with the
// state's own local host on a loopback port (PIN "246810", no approval): what the
// commands that work on a connected host are tested against.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/state/remote_app_state.hpp"
#include "base/runtime.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace tavo::test {

class ConnectedStateFixture : public ::testing::Test {
 protected:
  static constexpr const char* kPin = "246810";

  void SetUp() override { build_state(); }
  /// Builds the state afresh, its local host on `platform` when given ("linux": a host
  /// with terminals).
  void build_state(std::optional<std::string> platform = std::nullopt) {
    app::RemoteAppStateOptions o;
    o.adjust_agent_host = [this, platform](app::LocalAgentHostConfig& c) {
      c.home = dir_.path() / "home";
      c.discovery_port = 0;
      if (platform) c.platform = *platform;
    };
    state_ = app::RemoteAppState::build(dir_.path() / "data", std::move(o));
  }
  void TearDown() override {
    // Sessions hold timers of the runtime: they go before it does.
    (void)state_->clients->take_all();
    state_->agent_host->stop_lan_listener();
    rt_.reset();
  }

  app::RemoteAppState& state() { return *state_; }

  template <class T>
  T on_runtime(boost::asio::awaitable<T> work) {
    using namespace std::chrono_literals;
    auto done = boost::asio::co_spawn(boost::asio::make_strand(rt_->executor()), std::move(work),
                                      boost::asio::use_future);
    if (done.wait_for(30s) != std::future_status::ready) throw std::runtime_error("step did not finish");
    return done.get();
  }

  /// A live session with the state's own local host, with the limits given.
  std::shared_ptr<remote::client::TrpRemoteClient> connect(remote::client::ClientTimings timings = {}) {
    if (!rt_) {
      auto rt = Runtime::create(2, "connected-state-test");
      if (!rt) throw std::runtime_error(rt.error());
      rt_ = std::move(*rt);
      auto& host = *state_->agent_host;
      host.set_security_pin(kPin);
      host.set_security_options(std::nullopt, false, std::nullopt);
      Runtime::Enter enter(rt_.get());
      port_ = host.start_lan_listener(0, "127.0.0.1");
      if (port_ == 0) throw std::runtime_error("no listener");
    }
    remote::client::ConnectRequest r;
    r.controller = state_->controller;
    r.address = "127.0.0.1:" + std::to_string(port_);
    r.client_name = "Connected State Test";
    r.client_platform = "linux";
    r.secret.emplace(kPin);
    r.timings = timings;
    auto client = on_runtime(remote::client::TrpRemoteClient::connect_with_account(std::move(r)));
    if (!client) throw std::runtime_error(client.error());
    return *client;
  }

  void put_client(const std::string& host_id, std::shared_ptr<remote::client::TrpRemoteClient> client) {
    (void)state_->clients->record(host_id, std::move(client));
  }

  TempDir dir_{"tavo-connected-state"};
  std::shared_ptr<app::RemoteAppState> state_;
  std::unique_ptr<Runtime> rt_;
  std::uint16_t port_ = 0;
};

}  // namespace tavo::test
