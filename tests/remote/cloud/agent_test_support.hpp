#pragma once
// What the mesh agent's tests share: a bounded wait for a condition, host address sources
// that answer fixed addresses without touching this machine's network, and the sign-in and
// options of an agent that meets the test cloud.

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
#include "remote/cloud/mesh_agent.hpp"
#include "remote/ws/tls.hpp"
#include "support/eventually.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::remote::cloud::agent_test {

using ::tavo::test::eventually;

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

/// A device signed in to an account of the test cloud: its registration (a Linux desktop
/// hosting on `trp_port`; 0: not hosting) and its access token.
struct SignedInDevice {
  proto::cloud::MeshDeviceRegistration registration;
  std::string access_token;
};

inline SignedInDevice sign_in_device(test::TestCloud& cloud, const std::string& email, const std::string& device_id,
                                     std::uint16_t trp_port) {
  test::TestDevice device;
  device.device_id = device_id;
  device.device_name = device_id;
  SignedInDevice out;
  out.access_token = cloud.sign_in_device(email, device).access_token;
  auto& r = out.registration;
  r.device_id = device_id;
  r.display_name = device_id;
  r.os_platform = "linux";
  r.node_kind = proto::records::RemoteNodeKind::LinuxDesktop;
  r.trp_port = trp_port;
  return out;
}

/// Options of an agent that meets the test cloud: short heartbeats and retries, the base
/// URL as given (no fallbacks), TLS trusting `ca_pem`, the fixed address sources.
inline MeshAgentOptions test_cloud_agent_options(const std::string& ca_pem) {
  using namespace std::chrono_literals;
  MeshAgentOptions o;
  o.heartbeat_period = 200ms;
  o.retry_wait = 100ms;
  o.resolve_base = [](std::string_view b) { return EffectiveCloudBase{std::string(b), {}}; };
  auto tls = ws::TlsClientConfig::create(ca_pem);
  if (!tls) throw std::runtime_error(tls.error().message);
  o.ws.tls = std::make_shared<const ws::TlsClientConfig>(std::move(*tls));
  o.signal_sources = fixed_signal_sources;
  return o;
}

}  // namespace tavo::remote::cloud::agent_test
