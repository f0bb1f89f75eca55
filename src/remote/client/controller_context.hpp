#pragma once
// What the controller side keeps from one connect to the next: the identities it signs its
// hellos with, the host keys it pinned, the reconnect tickets hosts handed out, the connects
// waiting for a PIN and the slot of the front-end's notifier of them, the sockets its hole
// punches left for its connects, and the transport's and UDP paths' caches it shares with
// the rest of the program. The application's state holds one for the program and hands it
// to every connect (ConnectRequest::controller); tests build one each. Each part has its
// own lock; any thread.

#include <filesystem>
#include <memory>

#include "remote/client/pending_auth.hpp"
#include "remote/client/ticket_cache.hpp"
#include "remote/e2ee/identity.hpp"
#include "remote/net/net_caches.hpp"
#include "remote/vault/pinned_hosts.hpp"

namespace tavo::remote::preflight {
class UdpPathCaches;
}
namespace tavo::remote::udp_stream {
class PunchedSockets;
}

namespace tavo::remote::client {

struct ControllerContext {
  /// The pinned keys not loaded: every check is refused until `pinned_hosts.load`. The
  /// controller identity is an ephemeral one until `identities.load`.
  ControllerContext();
  /// The pinned keys of `data_dir` loaded (not its controller identity: `identities.load`).
  explicit ControllerContext(const std::filesystem::path& data_dir);
  ~ControllerContext();
  ControllerContext(const ControllerContext&) = delete;
  ControllerContext& operator=(const ControllerContext&) = delete;

  e2ee::ControllerIdentities identities;
  vault::PinnedHostStore pinned_hosts;
  ReconnectTicketCache tickets;
  PendingAuthRegistry pending_auth;
  AuthPendingNotifierSlot auth_pending_notifier;
  /// The transport's caches every dial of a connect uses: its own, until the program
  /// hands it the ones it shares (those of its cloud caches).
  std::shared_ptr<net::NetCaches> net = std::make_shared<net::NetCaches>();
  /// What the device learnt of its UDP paths (the fast path's preflight): its own, until
  /// the program hands it the ones it shares (those of its cloud caches).
  std::shared_ptr<preflight::UdpPathCaches> udp_paths;
  /// The sockets hole punches for this controller's connects left towards their hosts: a
  /// "udp://" connect takes the one punched towards its peer.
  const std::shared_ptr<udp_stream::PunchedSockets> punched_sockets;
};

}  // namespace tavo::remote::client
