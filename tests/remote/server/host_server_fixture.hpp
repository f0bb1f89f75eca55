#pragma once
// A host server on a loopback port with a fake backend, and a runtime to drive scripted
// controllers against it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/runtime.hpp"
#include "remote/server/listener.hpp"
#include "support/host_fake_backend.hpp"
#include "support/scripted_client_controller.hpp"

/// ASSERT for coroutine bodies (gtest's ASSERT returns, a coroutine must co_return).
#define CO_ASSERT_TRUE(cond)                         \
  if (!(cond)) {                                     \
    ADD_FAILURE() << "expected true: " #cond;        \
    co_return;                                       \
  }

namespace tavo::test {

using namespace std::chrono_literals;

class HostServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create(2, "tavo-test-rt");
    ASSERT_TRUE(rt) << rt.error();
    rt_ = std::move(*rt);
    backend_ = std::make_shared<FakeHostBackend>();
    // Each test has its own host id, so the process-wide brute-force guard starts clean.
    backend_->identity.host_id = "host-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    options_.timings.approval = 30s;
  }

  void TearDown() override {
    shutdown_->set(true);
    rt_.reset();
  }

  /// Starts the server with the options as set; returns false when it cannot bind.
  bool start() {
    Runtime::Enter enter(rt_.get());
    auto port = remote::server::spawn_trp_host_server("127.0.0.1", 0, backend_, shutdown_, options_);
    if (!port) {
      ADD_FAILURE() << port.error();
      return false;
    }
    port_ = *port;
    url_ = "ws://127.0.0.1:" + std::to_string(port_) + "/trp";
    return true;
  }

  template <class Fn>
  void run(Fn&& fn) {
    rt_->block_on(fn());
  }

  /// A connected, E2EE-established controller.
  asio::awaitable<std::optional<ScriptedController>> controller() {
    co_return co_await ScriptedController::open_e2ee(url_);
  }

  std::unique_ptr<Runtime> rt_;
  std::shared_ptr<FakeHostBackend> backend_;
  std::shared_ptr<WatchFlag> shutdown_ = std::make_shared<WatchFlag>();
  remote::server::HostServerOptions options_;
  std::uint16_t port_ = 0;
  std::string url_;
};

}  // namespace tavo::test
