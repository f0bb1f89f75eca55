#pragma once
// A home LAN of network namespaces for smart connect with real peers, shared by its tests
// and its benchmark:
//
//   controller 192.168.50.1 --+
//   host       192.168.50.2 --+-- br0 192.168.50.254 [lan] 240.0.0.20 test cloud
//   second     192.168.50.3 --+                           240.0.0.21 test relay
//
// One bridge joins the devices; the bridge's namespace also routes to the test cloud and
// the test relay at addresses outside the LAN (and outside every range a relay ticket is
// refused for, so the relay road runs the checks a real cloud's does). The host is our
// local host hosting with a PIN and no approval, with our mesh agent registered on the
// cloud over wss; the second host is another device of ours that only hosts. The
// controller signs in to the same account and runs smart connect on a runtime inside its
// namespace, so every socket it opens starts from 192.168.50.1.
//
// `block_lan` drops everything the controller sends into the LAN (nftables); the cloud and
// the relay stay reachable through the router.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "app/agent_host/local_agent_host.hpp"
#include "app/relay_road_fixture.hpp"
#include "app/state/cloud_seams.hpp"
#include "app/patient_probes.hpp"
#include "app/trust_test_cloud.hpp"
#include "base/async.hpp"
#include "remote/client/controller_context.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/smart_connect.hpp"
#include "remote/net_profile/profile_store.hpp"
#include "remote/preflight/udp_path_caches.hpp"
#include "support/netns.hpp"
#include "support/netns_runtime.hpp"
#include "support/peer_program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"
#include "support/test_relay/test_relay.hpp"

namespace tavo::test {

class SmartConnectLanRig {
 public:
  static constexpr const char* kAccount = "lan-owner@example.com";
  static constexpr const char* kHostDevice = "dev-lan-host";
  static constexpr const char* kSecondDevice = "dev-lan-second";
  static constexpr const char* kControllerDevice = "dev-lan-controller";
  static constexpr const char* kPin = kHostPin;
  static constexpr const char* kControllerIp = "192.168.50.1";
  static constexpr const char* kHostIp = "192.168.50.2";
  static constexpr const char* kSecondIp = "192.168.50.3";
  static constexpr const char* kCloudIp = "240.0.0.20";
  static constexpr const char* kRelayIp = "240.0.0.21";

  SmartConnectLanRig() = default;
  SmartConnectLanRig(const SmartConnectLanRig&) = delete;
  SmartConnectLanRig& operator=(const SmartConnectLanRig&) = delete;
  ~SmartConnectLanRig() { stop(); }

  /// Builds the LAN, puts `profile` in force, starts the cloud, the relay and both hosts,
  /// and waits for the host's agent to be online. Empty on success; `skip` is set when
  /// namespaces cannot be made here (the reason is returned).
  std::string start(bool& skip, const proto::records::DynamicNetworkProfile& profile) {
    skip = false;
    nft_ = find_program("nft");
    for (auto [slot, label] : {std::pair{&lan_, "sc-lan"}, std::pair{&ctl_ns_, "sc-ctl"},
                               std::pair{&host_ns_, "sc-host"}, std::pair{&second_ns_, "sc-second"}}) {
      auto made = NetNs::create(label);
      if (auto* why = std::get_if<std::string>(&made)) {
        skip = true;
        return *why;
      }
      *slot = std::move(std::get<0>(made));
    }
    if (auto e = wire(); !e.empty()) return e;

    // One CA for every cloud and relay of the process: the TLS settings are built once.
    trust_only_test_ca(dir_, relay_open_ca()->root_pem());
    controller_ = std::make_shared<remote::client::ControllerContext>(dir_.path() / "controller");
    // As in the program: the controller's connects and its cloud side learn one device's
    // UDP paths.
    controller_->udp_paths = controller_caches_->udp_paths;
    lan_->run_in([&] {
      TestRelayOptions r = relay_open_relay_options();
      r.address = kRelayIp;
      r.dns_names = {};
      relay_ = std::make_unique<TestRelay>(r);
      TestCloudOptions c = relay_open_cloud_options();
      c.address = kCloudIp;
      c.dns_names = {};
      c.plain_listener = false;
      cloud_ = std::make_unique<TestCloud>(c);
    });
    cloud_->add_account(kAccount, "pass-word-1", "Lan Owner");
    cloud_->attach_relay(*relay_);
    trusted_ = std::make_unique<remote::cloud::cloud_test::ScopedTrustedClouds>(
        std::vector<remote::cloud::TrustedCloud>{{cloud_->base_url(), cloud_->authority_pubkey_hex()}});
    trust_only_test_ca(dir_, relay_open_ca()->root_pem());
    (void)remote::cloud::use_cloud_authority_of(cloud_->base_url());

    remote::net_profile::apply_network_profile(profile, true);
    // The UDP preflight is measured afresh inside the controller's namespace.
    controller_caches_->udp_paths->forget_udp_checks();
    host_caches_->udp_paths->forget_udp_checks();
    profile_applied_ = true;

    controller_rt_ = std::make_unique<NsRuntime>(*ctl_ns_);
    host_rt_ = std::make_unique<NsRuntime>(*host_ns_);
    second_rt_ = std::make_unique<NsRuntime>(*second_ns_);
    controller_token_ = sign_in(kControllerDevice).access_token;

    // Neither answers LAN discovery on its standard port: a discovery answer would offer
    // the host's address beside the node's, and the runs are about the addresses given.
    host_ = make_pin_host(dir_.path(), kHostDevice, "Lan Host", "host", host_caches_);
    second_ = make_pin_host(dir_.path(), kSecondDevice, "Second Host", "second");
    const auto login = sign_in(kHostDevice);
    auto reg = pin_host_registration(kHostDevice, "Lan Host");
    host_rt_->with_current([&] {
      host_port_ = host_->start_lan_listener(0);
      agent_ = app::spawn_cloud_mesh_agent(host_caches_, cloud_->base_url(), login.access_token, std::move(reg), host_);
    });
    second_rt_->with_current([&] { second_port_ = second_->start_lan_listener(0); });
    if (host_port_ == 0 || second_port_ == 0) return "a host could not listen";
    if (!remote::cloud::agent_test::eventually([&] { return agent_->is_online(); }, std::chrono::seconds(20)) ||
        !remote::cloud::agent_test::eventually([&] { return cloud_->signal_connected(kHostDevice); },
                                               std::chrono::seconds(20))) {
      return "the host's agent did not come online: " + agent_->last_error().value_or("");
    }
    return {};
  }

  /// Ends both hosts and the agent, then the cloud, the relay and the namespaces. Every
  /// session the caller got must be gone before. Idempotent.
  void stop() {
    if (agent_) {
      agent_->shutdown();
      (void)remote::cloud::agent_test::eventually([&] { return !cloud_->signal_connected(kHostDevice); });
    }
    for (auto* host : {&host_, &second_}) {
      if (!*host) continue;
      (*host)->stop_lan_listener();
      (void)remote::cloud::agent_test::eventually([&] { return host->use_count() == 1; }, std::chrono::seconds(30));
    }
    controller_rt_.reset();
    host_rt_.reset();
    second_rt_.reset();
    agent_.reset();
    host_.reset();
    second_.reset();
    cloud_.reset();
    relay_.reset();
    trusted_.reset();
    if (profile_applied_) {
      remote::net_profile::apply_network_profile(proto::records::DynamicNetworkProfile{}, true);
      profile_applied_ = false;
    }
    second_ns_.reset();
    host_ns_.reset();
    ctl_ns_.reset();
    lan_.reset();
  }

  std::string host_address() const { return std::string(kHostIp) + ":" + std::to_string(host_port_); }
  std::string second_address() const { return std::string(kSecondIp) + ":" + std::to_string(second_port_); }

  /// The host as the account's directory lists it, reachable at `lan_addrs`.
  proto::cloud::MeshNodeSummary node(std::vector<std::string> lan_addrs) const {
    proto::cloud::MeshNodeSummary n;
    n.device_id = kHostDevice;
    n.display_name = "Lan Host";
    n.os_platform = "ios";
    n.online = true;
    n.trp_port = host_port_;
    n.lan_addrs = std::move(lan_addrs);
    n.requires_pin = true;
    return n;
  }

  /// A connect to `node` with the PIN, as this signed-in controller; without a cloud
  /// session when `relay` is false (no relay is possible then).
  remote::cloud::SmartConnectInputs inputs(proto::cloud::MeshNodeSummary node, bool relay = true) const {
    remote::cloud::SmartConnectInputs in;
    in.controller = controller_;
    in.caches = controller_caches_;
    in.security_pin = kPin;
    in.controller_device_id = kControllerDevice;
    in.controller_device_name = "Lan Controller";
    in.controller_os = "linux";
    in.node = std::move(node);
    if (relay) {
      auto cloud = remote::cloud::CloudClient::create(&controller_caches_->http_clients, cloud_->base_url());
      if (cloud) in.cloud_client = *cloud;
      in.access_token = controller_token_;
    }
    in.timings.first_event = std::chrono::seconds(10);
    return in;
  }

  /// Runs `work` on the controller's runtime, inside its namespace, for at most 60 s.
  template <class T>
  Result<T> on_controller(boost::asio::awaitable<Result<T>> work) {
    return controller_rt_->run(with_timeout(std::move(work), std::chrono::seconds(60),
                                            std::string("RIG_TIMEOUT: the controller's step did not end")));
  }

  /// Drops every packet the controller sends into the LAN. Empty on success.
  std::string block_lan() {
    if (nft_.empty()) return "nft is not installed";
    const std::vector<std::vector<std::string>> rules = {
        {nft_, "add", "table", "inet", "lanblock"},
        {nft_, "add", "chain", "inet", "lanblock", "out", "{ type filter hook output priority 0 ; }"},
        {nft_, "add", "rule", "inet", "lanblock", "out", "ip", "daddr", "192.168.50.0/24", "drop"},
    };
    for (const auto& rule : rules) {
      if (auto [code, err] = ctl_ns_->exec(rule); code != 0) return "nft: " + err;
    }
    return {};
  }
  /// Lets the LAN through again.
  std::string unblock_lan() {
    if (auto [code, err] = ctl_ns_->exec({nft_, "delete", "table", "inet", "lanblock"}); code != 0) return "nft: " + err;
    return {};
  }

  /// The sessions the relay accepted a controller's join of, in join order (media lanes,
  /// "<sid>__<lane>", left out).
  std::vector<std::string> controller_relay_sessions() const {
    std::vector<std::string> out;
    for (const auto& join : relay_->record().joins)
      if (join.role == "controller" && join.status == 101 && join.sid.find("__") == std::string::npos)
        out.push_back(join.sid);
    return out;
  }

  /// Waits until the relay saw every leg of session `sid` end.
  bool relay_session_ended(const std::string& sid, std::chrono::milliseconds limit) const {
    return relay_->wait_for(
        [&](const RelayRecord& r) {
          const auto* s = r.session(sid);
          return s != nullptr && s->ended;
        },
        limit);
  }

  std::size_t relay_session_asks() const { return cloud_->requests_to("POST /v1/mesh/relay/session").size(); }

  app::LocalAgentHostBackend& host() { return *host_; }
  app::LocalAgentHostBackend& second() { return *second_; }
  const NetNs& lan() const { return *lan_; }
  const std::string& nft() const { return nft_; }
  /// The controller's context (pinned keys of its own folder) of every connect made here.
  const std::shared_ptr<remote::client::ControllerContext>& controller() const { return controller_; }

 private:
  /// The bridge with its router addresses, one port per device, and the devices' routes
  /// to the cloud's network through the router.
  std::string wire() {
    if (auto e = lan_->ip({"link", "add", "br0", "type", "bridge"}); !e.empty()) return e;
    if (auto e = lan_->ip({"link", "set", "br0", "up"}); !e.empty()) return e;
    if (auto e = lan_->ip({"addr", "add", "192.168.50.254/24", "dev", "br0"}); !e.empty()) return e;
    for (const char* ip : {kCloudIp, kRelayIp}) {
      if (auto e = lan_->ip({"addr", "add", std::string(ip) + "/32", "dev", "lo"}); !e.empty()) return e;
    }
    const std::tuple<const NetNs*, const char*, const char*> devices[] = {
        {ctl_ns_.get(), "p-ctl", kControllerIp}, {host_ns_.get(), "p-host", kHostIp}, {second_ns_.get(), "p-second", kSecondIp}};
    for (const auto& [ns, port, ip] : devices) {
      if (auto e = connect_veth(*lan_, port, "", *ns, "lan0", std::string(ip) + "/24"); !e.empty()) return e;
      if (auto e = lan_->ip({"link", "set", port, "master", "br0"}); !e.empty()) return e;
      if (auto e = ns->ip({"route", "add", "240.0.0.0/24", "via", "192.168.50.254"}); !e.empty()) return e;
    }
    return {};
  }

  proto::cloud::CloudLoginResponse sign_in(const std::string& device_id) {
    return sign_in_as(*cloud_, kAccount, device_id);
  }

  TempDir dir_{"tavo-smart-lan"};
  std::string nft_;
  std::unique_ptr<NetNs> lan_, ctl_ns_, host_ns_, second_ns_;
  std::unique_ptr<TestRelay> relay_;  // outlives the cloud it is attached to
  std::unique_ptr<TestCloud> cloud_;
  std::unique_ptr<remote::cloud::cloud_test::ScopedTrustedClouds> trusted_;
  bool profile_applied_ = false;
  std::unique_ptr<NsRuntime> controller_rt_, host_rt_, second_rt_;
  std::shared_ptr<app::LocalAgentHostBackend> host_, second_;
  std::shared_ptr<app::CloudMeshHandle> agent_;
  std::uint16_t host_port_ = 0, second_port_ = 0;
  std::string controller_token_;
  std::shared_ptr<remote::client::ControllerContext> controller_;
  /// Each device's cloud caches.
  const std::shared_ptr<remote::cloud::CloudCaches> controller_caches_ = std::make_shared<remote::cloud::CloudCaches>();
  const std::shared_ptr<remote::cloud::CloudCaches> host_caches_ = std::make_shared<remote::cloud::CloudCaches>();
};

/// Smart connect's own branches, except that a direct success is held back until the
/// relay path has reached the host and then for `later` more: a relay first and a direct
/// success inside the tiebreak, made in-process rather than by timing the network.
struct RelayFirstGate {
  std::atomic<bool> relay_reached{false};
  std::atomic<bool> direct_held{false};
};

namespace smart_connect_rig_detail {

inline boost::asio::awaitable<Result<remote::cloud::RelayPathWin>> noted_relay(
    std::function<boost::asio::awaitable<Result<remote::cloud::RelayPathWin>>(remote::cloud::RelayPathInputs)> real,
    std::shared_ptr<RelayFirstGate> gate, remote::cloud::RelayPathInputs in) {
  auto won = co_await real(std::move(in));
  if (won) gate->relay_reached = true;
  co_return won;
}

inline boost::asio::awaitable<Result<remote::cloud::ProbeStageAbortGuard>> held_direct(
    std::function<boost::asio::awaitable<Result<remote::cloud::ProbeStageAbortGuard>>(remote::cloud::DirectRaceInputs)>
        real,
    std::shared_ptr<RelayFirstGate> gate, std::chrono::milliseconds later, remote::cloud::DirectRaceInputs in) {
  auto won = co_await real(std::move(in));
  if (!won) co_return won;
  gate->direct_held = true;
  // Bounded: 30 s at most for the relay.
  for (int i = 0; i < 3000 && !gate->relay_reached; ++i) co_await sleep_for(std::chrono::milliseconds(10));
  co_await sleep_for(later);
  co_return won;
}

}  // namespace smart_connect_rig_detail

inline remote::cloud::SmartConnectSeams direct_after_relay(std::shared_ptr<RelayFirstGate> gate,
                                                            std::chrono::milliseconds later) {
  auto seams = remote::cloud::SmartConnectSeams::system();
  seams.relay = [gate, real = seams.relay](remote::cloud::RelayPathInputs in) {
    return smart_connect_rig_detail::noted_relay(real, gate, std::move(in));
  };
  seams.direct = [gate, later, real = seams.direct](remote::cloud::DirectRaceInputs in) {
    return smart_connect_rig_detail::held_direct(real, gate, later, std::move(in));
  };
  return seams;
}

}  // namespace tavo::test
