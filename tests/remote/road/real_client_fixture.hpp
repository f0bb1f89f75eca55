#pragma once
// The host server with our real controller session on the other end: the connect request
// of a controller with a PIN, and the session's calls run on the runtime's workers as in
// the application.

#include <future>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "remote/client/controller_context.hpp"
#include "remote/server/host_server_fixture.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "support/temp_dir.hpp"

namespace tavo::test {

namespace client = remote::client;
using client::TrpRemoteClient;

class RealClientTest : public HostServerTest {
 protected:
  void SetUp() override {
    HostServerTest::SetUp();
    backend_->pin = "246810";
  }

  client::ConnectRequest request(std::optional<std::string> pin, bool trust = false) {
    client::ConnectRequest r;
    r.controller = controller_;
    r.address = "127.0.0.1:" + std::to_string(port_);
    r.client_name = "Real Phone";
    r.client_platform = "ios";
    if (pin) r.secret.emplace(*pin);
    r.trust_this_device = trust;
    r.expected_host_id = backend_->identity.host_id;
    r.timings.first_event = 5s;
    r.timings.approval_floor = 3s;
    r.timings.approval_grace = 0ms;
    return r;
  }

  template <class T>
  T on_runtime(asio::awaitable<T> work) {
    auto done = asio::co_spawn(asio::make_strand(rt_->executor()), std::move(work), asio::use_future);
    if (done.wait_for(20s) != std::future_status::ready) throw std::runtime_error("step did not finish");
    return done.get();
  }
  Result<TrpRemoteClient::Ptr> connect(client::ConnectRequest r) {
    return on_runtime(TrpRemoteClient::connect_with_account(std::move(r)));
  }

  TempDir dir_{"tavo-real-client"};
  /// The controller's context of every request made here (pinned keys of `dir_`).
  const std::shared_ptr<client::ControllerContext> controller_ =
      std::make_shared<client::ControllerContext>(dir_.path());
};

}  // namespace tavo::test
