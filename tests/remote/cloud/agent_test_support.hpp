#pragma once
// What the mesh agent's tests share: a bounded wait for a condition, and host address
// sources that answer fixed addresses without touching this machine's network.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/runtime.hpp"
#include "remote/cloud/host_signal_addrs.hpp"

namespace tavo::remote::cloud::agent_test {

/// Polls `pred` until it holds or `limit` passes; its last answer.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

/// The runtime the agents of a test run on (as they do in the application), so that the
/// test can join every thread they used before it ends.
class AgentRuntime {
 public:
  AgentRuntime() {
    auto rt = Runtime::create(2);
    if (!rt) throw std::runtime_error(rt.error());
    rt_ = std::move(*rt);
  }
  /// Calls `f` with this runtime current (where the agent's spawn finds it).
  template <class F>
  auto within(F f) {
    Runtime::Enter enter(rt_.get());
    return f();
  }
  /// Stops the runtime and joins its threads.
  void join() { rt_.reset(); }

 private:
  std::unique_ptr<Runtime> rt_;
};

/// One LAN address (10.0.0.7) and nothing else.
inline HostSignalSources fixed_signal_sources() {
  HostSignalSources s;
  s.lan_ips = [] { return std::vector{boost::asio::ip::address(boost::asio::ip::make_address("10.0.0.7"))}; };
  s.port_mappings = [] { return std::vector<std::string>{}; };
  s.udp_mux = [](std::chrono::milliseconds) -> boost::asio::awaitable<std::vector<std::string>> {
    co_return std::vector<std::string>{};
  };
  s.stun = [](std::chrono::milliseconds) -> boost::asio::awaitable<std::optional<boost::asio::ip::udp::endpoint>> {
    co_return std::nullopt;
  };
  s.observed = [] { return std::optional<std::string>{}; };
  return s;
}

}  // namespace tavo::remote::cloud::agent_test
