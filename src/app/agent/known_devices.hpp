#pragma once
// The devices an MCP agent may ask for: every host this device reached or knows of, one
// row each, merged from the live sessions, the remembered authorizations (leases), the
// saved bookmarks and the cached directory of the account's devices
// ("mesh_peers_cache.json"), in that order of precedence. The cache is refreshed from the
// account's cloud and the private node when it is older than half a minute, so that the
// list still works while the clouds are slow or away.

#include <chrono>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace tavo::app {
class RemoteAppState;
}

namespace tavo::app::agent {

/// The bounds of one refresh; tests shorten them.
struct KnownDeviceLimits {
  /// The account cloud's node list.
  std::chrono::milliseconds cloud_list{3000};
  /// The private node's peer list, asked after the cloud.
  std::chrono::milliseconds private_list{2000};
  /// A cache written at most this long ago is fresh: nothing is asked.
  std::chrono::milliseconds fresh_for{30'000};
};

/// One row per known host, keys in ascending order, a host listed once (the first source
/// that has it wins): connected sessions, unexpired leases, bookmarks, then cache entries
/// other than this device. Cache entries that do not read as nodes are skipped. Never
/// fails: a source that cannot be read gives no rows.
std::vector<boost::json::object> list_known_devices(RemoteAppState& state);

/// Brings the cache up to date unless it is fresh: the account cloud's nodes (signed in,
/// within `limits.cloud_list`), then the private node's peers (configured, within
/// `limits.private_list`), this device and repeats left out. An empty merge leaves the
/// file as it is; the cloud's part is written only while the session it came from lasts.
/// Reports nothing.
boost::asio::awaitable<void> refresh_known_devices(RemoteAppState& state, KnownDeviceLimits limits = {});

}  // namespace tavo::app::agent
