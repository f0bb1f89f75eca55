#pragma once
// The settings of one host server that are not the backend: its limits and time bounds,
// and the services that other parts of the program plug in (the network profile in force,
// the request handler, the media services, the router port mapper, the UDP multiplexer,
// the caches shared with the rest of the program).
// Defaults are the protocol's; tests shorten the time bounds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/watch_flag.hpp"
#include "proto/records/network_profile.hpp"
#include "remote/net/net_caches.hpp"
#include "remote/preflight/udp_path_caches.hpp"
#include "remote/server/admission.hpp"
#include "remote/udp_fast/host_mux_slot.hpp"
#include "remote/udp_fast/mux.hpp"

namespace tavo::remote::server {

class HostRequestHandler;
class MediaServices;

struct SessionTimings {
  /// The upgrade must finish within this.
  std::chrono::milliseconds upgrade{3000};
  /// The E2EE init must arrive within this of the first data.
  std::chrono::milliseconds e2ee_handshake{10'000};
  /// Not authenticated this long after the first data: closed.
  std::chrono::milliseconds pre_auth{36'000};
  /// The same when the host offers no way in at all and nothing is pending.
  std::chrono::milliseconds pre_auth_no_method{8'000};
  /// A pending authentication (approval or PIN entry) waits this long.
  std::chrono::milliseconds approval{30'000};
  /// The loop looks at the kick epoch and the shutdown flag at least this often.
  std::chrono::milliseconds housekeeping{200};
  /// At the end, the writer gets this long to drain.
  std::chrono::milliseconds writer_drain{3000};
  /// Bytes may wait this long in the connection without the peer acknowledging any: a peer
  /// that stops reading is cut (a slow link that keeps acknowledging is not).
  std::chrono::milliseconds write_deadline{10'000};
  /// An admitted controller pings every 2 s: this long without any frame from it, it is gone.
  std::chrono::milliseconds idle_limit{15'000};
};

/// Frame size limits by stage: before the E2EE handshake, before authentication, after.
struct SessionFrameLimits {
  std::size_t before_handshake = 4096;
  std::size_t before_auth = 65'536;
  std::size_t authenticated = 33'554'432;
};

struct HostServerOptions {
  PreAuthLimits limits;
  SessionTimings timings;
  SessionFrameLimits frames;
  /// The network profile in force (the default profile when empty).
  std::function<proto::records::DynamicNetworkProfile()> network_profile;
  /// Serves every request text; the full request handling with its defaults when null.
  std::shared_ptr<HostRequestHandler> request_handler;
  /// The stream hub, quality control and encoders; the live-video code's when null.
  std::shared_ptr<MediaServices> media;
  /// Asks the router for a mapping of the host port while the host runs (not on loopback
  /// binds nor port 0); the router port mapper when null, which keeps its outcome in
  /// `udp_paths->port_map`. It ends when `shutdown` reads true.
  std::function<void(std::uint16_t port, std::shared_ptr<WatchFlag> shutdown)> start_port_mapper;
  /// Whether the listener binds the UDP multiplexer (fast path and reliable streams) on its
  /// own port; without it the host runs on TCP alone.
  bool bind_udp = true;
  /// Opens a relay's UDP leg for a relay URL (when the profile enables relay UDP).
  std::function<std::shared_ptr<udp_fast::HostUdpMux>(std::string_view relay_url)> connect_relay_udp;
  /// The transport's caches the host's dials (relay legs, media lanes) use: its own,
  /// unless the program hands it the ones it shares.
  std::shared_ptr<net::NetCaches> net_caches = std::make_shared<net::NetCaches>();
  /// What the device learnt of its UDP paths (the port map, the preflight and STUN of the
  /// multiplexer's discoveries): its own, unless the program hands it the ones it shares.
  std::shared_ptr<preflight::UdpPathCaches> udp_paths = std::make_shared<preflight::UdpPathCaches>();
  /// Where the listener hands the UDP multiplexer it binds, to be advertised: its own (over
  /// `udp_paths`), unless the program hands it the one it shares.
  std::shared_ptr<udp_fast::HostMuxSlot> host_mux = std::make_shared<udp_fast::HostMuxSlot>(udp_paths);

  proto::records::DynamicNetworkProfile profile() const {
    return network_profile ? network_profile() : proto::records::DynamicNetworkProfile{};
  }
};

}  // namespace tavo::remote::server
