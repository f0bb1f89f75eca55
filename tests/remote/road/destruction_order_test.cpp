// Our controller's session, our host and the runtimes under them, let go of in every order
// the program, the tests and the benchmarks use: the holder of a session drops it before
// the runtime its tasks run on (the session's strand and wake-ups belong to that runtime),
// with the session still connected or disconnected, its tasks still running or ended; the
// host's side may go (its flag raised, its runtime destroyed) before or after the
// controller's session; and one runtime may carry both sides. Run under AddressSanitizer,
// a connection, a timer or a socket touched after its runtime is gone is a heap fault;
// here nothing may be.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "base/watch_flag.hpp"
#include "remote/client/controller_context.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/server/listener.hpp"
#include "support/host_fake_backend.hpp"
#include "support/temp_dir.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using remote::client::TrpRemoteClient;

// One host and one connected controller on loopback; what each step lets go of.
struct Pair {
  std::unique_ptr<Runtime> host_rt, client_rt;  // no client_rt when one runtime carries both
  std::shared_ptr<FakeHostBackend> backend = std::make_shared<FakeHostBackend>();
  std::shared_ptr<WatchFlag> shutdown = std::make_shared<WatchFlag>();
  TrpRemoteClient::Ptr session;

  Pair(bool shared, std::shared_ptr<remote::client::ControllerContext> controller) {
    host_rt = std::move(*Runtime::create(2, "tavo-host-rt"));
    if (!shared) client_rt = std::move(*Runtime::create(2, "tavo-ctl-rt"));
    backend->pin = "246810";
    backend->identity.host_id = "order-host";
    Runtime::Enter enter(host_rt.get());
    auto port = remote::server::spawn_trp_host_server("127.0.0.1", 0, backend, shutdown);
    if (!port) return;
    remote::client::ConnectRequest req;
    req.controller = std::move(controller);
    req.address = "127.0.0.1:" + std::to_string(*port);
    req.client_name = "Order Phone";
    req.client_platform = "ios";
    req.secret.emplace("246810");
    Runtime& crt = client_rt ? *client_rt : *host_rt;
    auto connecting = asio::co_spawn(asio::make_strand(crt.executor()),
                                     TrpRemoteClient::connect_with_account(std::move(req)), asio::use_future);
    if (connecting.wait_for(60s) != std::future_status::ready) return;
    if (auto connected = connecting.get()) session = std::move(*connected);
  }
};

using Step = std::function<void(Pair&)>;
const Step disconnect = [](Pair& p) { p.session->disconnect(); };
const Step drop_session = [](Pair& p) { p.session.reset(); };
const Step drop_client_rt = [](Pair& p) { p.client_rt.reset(); };
const Step stop_host = [](Pair& p) { p.shutdown->set(true); };
const Step drop_host_rt = [](Pair& p) { p.host_rt.reset(); };

TEST(DestructionOrder, SessionsHostsAndRuntimesGoInEveryOrderTheirHoldersUse) {
  struct Case {
    const char* what;
    bool shared_runtime;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"disconnected, dropped, its runtime, then the host", false,
       {disconnect, drop_session, drop_client_rt, stop_host, drop_host_rt}},
      {"dropped while connected, its runtime at once (its tasks still running), then the host", false,
       {drop_session, drop_client_rt, stop_host, drop_host_rt}},
      {"the host stopped under a live session, then the session, then the runtimes", false,
       {stop_host, drop_session, drop_host_rt, drop_client_rt}},
      {"the host's runtime destroyed under a live session, then the session and its runtime", false,
       {drop_host_rt, drop_session, drop_client_rt}},
      {"the host's runtime destroyed under a disconnected session", false,
       {disconnect, drop_host_rt, drop_session, drop_client_rt}},
      {"one runtime for both: disconnected, dropped, the host stopped, the runtime", true,
       {disconnect, drop_session, stop_host, drop_host_rt}},
      {"one runtime for both: dropped while connected, the runtime at once", true, {drop_session, drop_host_rt}},
  };
  TempDir dir("tavo-destruction-order");
  const auto controller = std::make_shared<remote::client::ControllerContext>(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair(c.shared_runtime, controller);
    ASSERT_TRUE(pair.session);
    for (const auto& step : c.steps) step(pair);
    EXPECT_FALSE(pair.session);
    EXPECT_FALSE(pair.host_rt);
  }
}

}  // namespace
}  // namespace tavo::test
