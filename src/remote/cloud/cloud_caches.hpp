#pragma once
// What the cloud side of the program keeps from one connect to the next: the cooldowns of
// punch requests, the live signalling brokers of the mesh agent, the official relays'
// verified certificates and warm-up records, the relay round-trip table, the last
// self-hosted relay key check and the authorities of the self-hosted relays this device
// saved, the transport's caches (net_caches.hpp) every dial of the cloud side uses, what
// the device learnt of its UDP paths (udp_path_caches.hpp) and the host multiplexer it
// advertises (host_mux_slot.hpp). The application's state holds one for the program and
// hands it to the mesh agent, every smart connect and relay path, and the commands that
// reach the cloud or the self-hosted relay files; tests build one each. Each part has its
// own lock; any thread.

#include <memory>
#include <string_view>

#include "remote/cloud/cloud_http_clients.hpp"
#include "remote/cloud/official_relay_certs.hpp"
#include "remote/cloud/punch_request.hpp"
#include "remote/cloud/relay_rtt.hpp"
#include "remote/cloud/self_hosted_path.hpp"
#include "remote/cloud/self_hosted_registry.hpp"
#include "remote/cloud/signal_brokers.hpp"
#include "remote/net/net_caches.hpp"
#include "remote/preflight/udp_path_caches.hpp"
#include "remote/udp_fast/host_mux_slot.hpp"

namespace tavo::remote::cloud {

/// A program fault, never a user's: no caller matches it.
inline constexpr std::string_view kNoCloudCaches = "connect given no cloud caches";

struct CloudCaches {
  CloudCaches() = default;
  CloudCaches(const CloudCaches&) = delete;
  CloudCaches& operator=(const CloudCaches&) = delete;

  /// Forgets what was learnt on the network in use (a network reset): the relay
  /// certificates and warm-up records, the round-trip table, the brokers (the agent's next
  /// registration lists its own again) and the punch cooldowns.
  void forget_network() {
    official_relays.clear();
    relay_rtts.clear();
    signal_brokers.clear();
    punch_cooldowns.clear();
  }

  PunchCooldowns punch_cooldowns;
  SignalBrokerRegistry signal_brokers;
  OfficialRelayCache official_relays;
  RelayRttStore relay_rtts;
  SelfHostedKeyChecks self_hosted_key_checks;
  /// Follows the self-hosted relay files: every read or write of them through the
  /// registry (self_hosted_registry.hpp) updates it.
  SelfHostedAuthorities self_hosted_authorities;
  /// The transport's caches; the program shares them with its controller context and
  /// host. A network reset leaves them as they are.
  const std::shared_ptr<net::NetCaches> net = std::make_shared<net::NetCaches>();
  /// The cloud's shared HTTP clients, dialling with `net`: every cloud call of the program
  /// is made with them.
  CloudHttpClients http_clients{net};
  /// What the device learnt of its UDP paths; the program shares it with its controller
  /// context and host. A network reset forgets it (forget_udp_checks, port_map.clear()).
  const std::shared_ptr<preflight::UdpPathCaches> udp_paths = std::make_shared<preflight::UdpPathCaches>();
  /// The host multiplexer the device advertises; the program shares it with its host.
  const std::shared_ptr<udp_fast::HostMuxSlot> host_mux = std::make_shared<udp_fast::HostMuxSlot>(udp_paths);
};

}  // namespace tavo::remote::cloud
