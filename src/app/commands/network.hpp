#pragma once
// The device's view of the network: finding the hosts on the LAN that this user may be
// offered, rebuilding the network machinery after the interfaces changed, and the network
// profile of the cloud.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/async_body.hpp"
#include "proto/records/discovery_beacon.hpp"
#include "remote/discovery/lan_discovery.hpp"

namespace tavo::app {
class RemoteAppState;
}

namespace tavo::app::commands {

/// How long a LAN scan listens when the page names no time (the scanner keeps any time
/// within 80..3000 ms).
inline constexpr std::uint64_t kDefaultLanScanMs = 600;

/// The account hint this device compares with the hosts' beacons: the hint of the signed-in
/// account's lease user, else of the private-node scope of the private cloud's access key
/// (the state's configuration, else the standby file's) when that key is not blank; none
/// otherwise.
std::optional<std::string> lan_scan_account_hint(RemoteAppState& state);

/// Whether a host that answered the scan is offered: never this device itself; a host of
/// the same account always; with a hint missing on either side, only a host that asks for
/// a PIN; never a host of another account.
bool lan_peer_offered(const proto::records::LanDiscoveryBeacon& beacon, std::string_view own_device_id,
                      const std::optional<std::string>& own_hint);

/// The hosts the scan found that lan_peer_offered keeps, in the scanner's order (by host
/// name). Never fails: no socket or no answer gives an empty list. `port` is the discovery
/// port (tests run a responder of their own).
boost::asio::awaitable<std::vector<remote::discovery::DiscoveredPeer>> scan_lan_hosts_inner(
    RemoteAppState& state, std::optional<std::uint64_t> timeout_ms,
    std::uint16_t port = remote::discovery::kDiscoveryPort);

/// Rebuilds what was tuned to the old network: stores the fresh NIC hash (always) and,
/// unless `only_if_nic_changed` and the stored hash was the same (and not 0), forgets every
/// silent-upgrade back-off, removes and disconnects the trimmed `evict_host_id`'s client
/// and every client no longer connected, re-binds the UDP fast path of the others, resets
/// the cloud transports and asks a running mesh agent to reconnect. Whether it reset.
boost::asio::awaitable<bool> reset_remote_network_stack_inner(RemoteAppState& state,
                                                              std::optional<std::string> evict_host_id,
                                                              bool only_if_nic_changed);

std::span<const AsyncBodyEntry> network_async_bodies();

}  // namespace tavo::app::commands
