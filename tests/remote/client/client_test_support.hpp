#pragma once
// What the controller session tests share: a runtime whose workers run the sessions and
// the fake host, a data folder with the pinned host keys, and short limits.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "remote/client/connect.hpp"
#include "remote/client/controller_context.hpp"
#include "remote/server/listener.hpp"
#include "remote/server/request_dispatch.hpp"
#include "support/fake_host.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::client::client_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeHost;
using test::FakeHostConn;

class ClientHarness {
 public:
  ClientHarness() : dir_("tavo-client") {
    auto rt = Runtime::create(2);
    if (!rt) throw std::runtime_error(rt.error());
    rt_ = std::move(*rt);
    controller_ = std::make_shared<ControllerContext>(dir_.path());
    host_ = std::make_unique<FakeHost>(strand());
  }
  ~ClientHarness() { end_runtime(); }

  /// Ends the fake host and the runtime (their tasks with them), before the test lets go
  /// of what it still holds.
  void end_runtime() {
    host_.reset();
    rt_.reset();
  }

  asio::any_io_executor strand() { return asio::make_strand(rt_->executor()); }
  Runtime* runtime() { return rt_.get(); }
  FakeHost& host() { return *host_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  /// The controller's context of every request made here (pinned keys of `dir()`).
  ControllerContext& controller() { return *controller_; }

  /// Runs `work` on the runtime and waits for it (bounded).
  template <class T>
  T run(asio::awaitable<T> work, std::chrono::seconds limit = 30s) {
    auto done = asio::co_spawn(strand(), std::move(work), asio::use_future);
    return await(done, limit);
  }

  /// Starts `work` on the runtime; the future is its result.
  template <class T>
  std::future<T> start(asio::awaitable<T> work) {
    return asio::co_spawn(strand(), std::move(work), asio::use_future);
  }
  template <class T>
  static T get(std::future<T>& f, std::chrono::seconds limit = 30s) {
    return await(f, limit);
  }

  /// Starts the host's script, then connects to it; the session is null (and the test has
  /// failed) when the connect does not succeed.
  template <class B>
  std::pair<std::future<B>, TrpRemoteClient::Ptr> start_session(asio::awaitable<B> host,
                                                                ConnectRequest request) {
    auto hf = start(std::move(host));
    auto s = run(TrpRemoteClient::connect_with_account(std::move(request)));
    if (!s) {
      ADD_FAILURE() << s.error();
      return {std::move(hf), nullptr};
    }
    return {std::move(hf), std::move(*s)};
  }

  /// Runs the controller's side and the host's script at the same time.
  template <class A, class B>
  std::pair<A, B> run_both(asio::awaitable<A> a, asio::awaitable<B> b,
                           std::chrono::seconds limit = 30s) {
    auto fa = asio::co_spawn(strand(), std::move(a), asio::use_future);
    auto fb = asio::co_spawn(strand(), std::move(b), asio::use_future);
    B rb = await(fb, limit);
    A ra = await(fa, limit);
    return {std::move(ra), std::move(rb)};
  }

  /// A request to the fake host with limits short enough for tests.
  ConnectRequest request(std::string address = {}) {
    ConnectRequest r;
    r.controller = controller_;
    r.address = address.empty() ? host_->address() : std::move(address);
    r.client_name = "Test Phone";
    r.client_platform = "ios";
    r.timings.e2ee_reply_lan = 2s;
    r.timings.first_event = 3s;
    r.timings.approval_floor = 3s;
    r.timings.approval_grace = 0ms;
    return r;
  }

 private:
  template <class T>
  static T await(std::future<T>& f, std::chrono::seconds limit) {
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("test step did not finish");
    return f.get();
  }

  test::TempDir dir_;
  std::shared_ptr<ControllerContext> controller_;
  std::unique_ptr<Runtime> rt_;
  std::unique_ptr<FakeHost> host_;
};

// Events of the scripts, as the envelope the fake host sends.
inline proto::messages::TrpRpcMessage auth_pending_event(std::string host_id, std::string request_id,
                                                         std::uint16_t timeout_secs,
                                                         bool credential_accepted,
                                                         bool manual_approval_active) {
  return proto::messages::evt::AuthPending{host_id, "Host " + host_id, std::move(request_id),
                                           timeout_secs, credential_accepted,
                                           manual_approval_active};
}
inline proto::messages::TrpRpcMessage error_event(std::string code, std::string message) {
  return proto::messages::evt::Error{std::move(code), std::move(message)};
}
inline proto::messages::TrpRpcMessage action_ok_event(std::string action, std::string detail) {
  return proto::messages::evt::ActionOk{std::move(action), std::move(detail)};
}
inline proto::messages::TrpRpcMessage targets_event() {
  return proto::messages::evt::TargetsSnapshot{};
}

/// Collects the pending-authentication notices while installed as the notifier of
/// `controller` (which outlives it).
class NoticeBox {
 public:
  explicit NoticeBox(ControllerContext& controller) : controller_(controller) {
    controller_.auth_pending_notifier.set([this](const AuthPendingNotice& n) {
      std::lock_guard lock(lock_);
      notices_.push_back(n);
      cv_.notify_all();
    });
  }
  ~NoticeBox() { controller_.auth_pending_notifier.set(nullptr); }
  NoticeBox(const NoticeBox&) = delete;
  NoticeBox& operator=(const NoticeBox&) = delete;

  /// The n-th notice (0-based), waiting for it (bounded).
  AuthPendingNotice wait(std::size_t n = 0) {
    std::unique_lock lock(lock_);
    if (!cv_.wait_for(lock, 10s, [&] { return notices_.size() > n; })) {
      throw std::runtime_error("no pending-authentication notice");
    }
    return notices_[n];
  }

 private:
  ControllerContext& controller_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<AuthPendingNotice> notices_;
};

/// A one-time signal between a host script and the test thread.
class Signal {
 public:
  void raise() {
    std::lock_guard lock(lock_);
    raised_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(lock_);
    if (!cv_.wait_for(lock, 10s, [&] { return raised_; })) throw std::runtime_error("signal not raised");
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool raised_ = false;
};

/// Accepts the next connection, answers the handshake and reads the hello.
inline asio::awaitable<Result<std::pair<FakeHostConn, proto::messages::req::Hello>>> accept_hello(
    FakeHost& host) {
  TRY_CO(auto conn, co_await host.accept());
  TRY_CO_VOID(co_await conn.accept_e2ee());
  TRY_CO(auto req, co_await conn.recv_request());
  auto* hello = std::get_if<proto::messages::req::Hello>(&req.first);
  if (!hello) co_return fail("first request is not hello");
  co_return std::pair{std::move(conn), std::move(*hello)};
}

/// Our own host server on a loopback port, serving every request; its "127.0.0.1:port".
inline Result<std::string> spawn_host_server(ClientHarness& h, server::HostServices services,
                                             std::shared_ptr<WatchFlag> shutdown) {
  server::HostServerOptions options;
  options.request_handler = std::make_shared<server::HostRequestDispatcher>();
  Runtime::Enter enter(h.runtime());
  TRY(auto port, server::spawn_trp_host_server("127.0.0.1", 0, std::move(services), std::move(shutdown),
                                               std::move(options)));
  return "127.0.0.1:" + std::to_string(port);
}

/// The host's side up to the welcome; the script goes on with the connection.
inline asio::awaitable<Result<FakeHostConn>> welcomed(FakeHost& fh, std::string host_id,
                                                      std::optional<std::string> ticket = std::nullopt) {
  TRY_CO(auto accepted, co_await accept_hello(fh));
  auto w = accepted.first.welcome(std::move(host_id), test::fresh_host_identity());
  w.reconnect_ticket = std::move(ticket);
  const proto::messages::TrpRpcMessage welcome = std::move(w);
  TRY_CO_VOID(co_await accepted.first.send_event(welcome));
  co_return std::move(accepted.first);
}

}  // namespace tavo::remote::client::client_test
