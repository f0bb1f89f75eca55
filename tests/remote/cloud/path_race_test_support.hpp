#pragma once
// What the direct race and smart connect tests share: a runtime, gates the test opens to
// let a scripted branch end (so nothing waits on a clock), a log of what the branches did,
// and scripted hosts on loopback that give real connected and pending stages, whose
// connections show when a stage was aborted.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "remote/client/connect.hpp"
#include "remote/client/controller_context.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "support/fake_host.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::cloud::path_race_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

/// A runtime for the code under test and the scripted hosts, and a controller context
/// (with a pin store) and cloud caches of its own.
class Harness {
 public:
  Harness() : dir_("tavo-path-race"), controller_(std::make_shared<client::ControllerContext>(dir_.path())) {
    auto rt = Runtime::create(3);
    if (!rt) throw std::runtime_error(rt.error());
    rt_ = std::move(*rt);
  }
  ~Harness() { rt_.reset(); }

  asio::any_io_executor strand() { return asio::make_strand(rt_->executor()); }
  asio::any_io_executor executor() { return rt_->executor(); }
  const std::shared_ptr<client::ControllerContext>& controller() const { return controller_; }
  const std::shared_ptr<CloudCaches>& caches() const { return caches_; }

  template <class T>
  std::future<T> start(asio::awaitable<T> work) {
    return asio::co_spawn(strand(), std::move(work), asio::use_future);
  }
  /// Runs `work` and waits for it (bounded: a hang fails the test instead of blocking it).
  template <class T>
  T run(asio::awaitable<T> work, std::chrono::seconds limit = 20s) {
    auto f = start(std::move(work));
    return get(f, limit);
  }
  template <class T>
  static T get(std::future<T>& f, std::chrono::seconds limit = 20s) {
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("test step did not finish");
    return f.get();
  }

 private:
  test::TempDir dir_;
  std::shared_ptr<client::ControllerContext> controller_;
  std::shared_ptr<CloudCaches> caches_ = std::make_shared<CloudCaches>();
  std::unique_ptr<Runtime> rt_;
};

/// A one-shot value the test hands to a waiting branch. A wait that is cancelled (the
/// branch was dropped) gives nothing.
template <class T>
class Gate {
 public:
  explicit Gate(asio::any_io_executor ex) : ch_(ex, 1) {}
  void open(T value) { (void)ch_.try_send(boost::system::error_code{}, std::move(value)); }
  asio::awaitable<std::optional<T>> wait() {
    auto [ec, v] = co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::move(v);
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code, T)> ch_;
};

/// What the branches did, in order, shared between threads.
class EventLog {
 public:
  void add(std::string entry) {
    std::lock_guard lock(lock_);
    entries_.push_back(std::move(entry));
    cv_.notify_all();
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(lock_);
    return entries_;
  }
  bool contains(const std::string& entry) const {
    std::lock_guard lock(lock_);
    return std::ranges::find(entries_, entry) != entries_.end();
  }
  /// Waits (bounded) until `entry` was logged.
  void wait_for(const std::string& entry) const {
    std::unique_lock lock(lock_);
    if (!cv_.wait_for(lock, 10s, [&] { return std::ranges::find(entries_, entry) != entries_.end(); })) {
      throw std::runtime_error("never logged: " + entry);
    }
  }

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable cv_;
  std::vector<std::string> entries_;
};

/// Short limits for probes against the scripted hosts.
inline client::ClientTimings short_timings() {
  client::ClientTimings t;
  t.e2ee_reply_lan = 3s;
  t.first_event = 3s;
  t.approval_floor = 3s;
  t.approval_grace = 0ms;
  return t;
}

enum class HostAnswer : std::uint8_t { welcome, pending };

/// A scripted host answering one connection as `host_id` (welcome or auth_pending), then
/// reading until the controller goes: true when it closed the connection (a Close frame
/// or the end of the stream), false when the script failed.
inline asio::awaitable<bool> serve_once(test::FakeHost& host, std::string host_id, HostAnswer answer,
                                        std::shared_ptr<const e2ee::HostIdentityKeypair> identity = nullptr) {
  namespace pm = proto::messages;
  auto conn = co_await host.accept();
  if (!conn) co_return false;
  if (!co_await conn->accept_e2ee()) co_return false;
  auto req = co_await conn->recv_request();
  if (!req || !std::holds_alternative<pm::req::Hello>(req->first)) co_return false;
  pm::TrpRpcMessage event;
  if (answer == HostAnswer::welcome) {
    event = conn->welcome(host_id, identity ? *identity : test::fresh_host_identity());
  } else {
    event = pm::evt::AuthPending{host_id, "Host " + host_id, "auth_1", 30, false, true};
  }
  if (!co_await conn->send_event(event)) co_return false;
  auto end = co_await conn->wait_end(20s);
  co_return end.has_value();
}

/// A probe to the scripted host's address, as the race would make it with `controller`.
inline asio::awaitable<Result<client::TrpProbeStage>> probe_host(std::shared_ptr<client::ControllerContext> controller,
                                                                 std::string address,
                                                                 std::optional<std::string> expected_host,
                                                                 std::function<void()> on_reached = {}) {
  client::ConnectRequest r;
  r.controller = std::move(controller);
  r.on_reached = std::move(on_reached);
  r.address = std::move(address);
  r.client_name = "Test Phone";
  r.client_platform = "ios";
  r.expected_host_id = std::move(expected_host);
  r.timings = short_timings();
  co_return co_await client::TrpRemoteClient::connect_probe_with_account(std::move(r));
}

}  // namespace tavo::remote::cloud::path_race_test
