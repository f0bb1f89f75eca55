#pragma once
// The process-wide cloud and relay settings that the application's small files feed: the
// home of the cloud authority key cache, the official-relays-only switch, and the peer
// code of a device id. Each slot has its own lock, held for a copy
// only. Every call may come from any thread.
// The self-hosted relay list and the private-cloud configuration are read and written
// through the registry of remote/cloud.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/state/desktop_qr_challenge.hpp"
#include "base/result.hpp"
#include "json/raw_json.hpp"
#include "proto/cloud/release_records.hpp"
#include "proto/cloud/self_hosted.hpp"
#include "proto/records/device_mesh_lease.hpp"
#include "proto/records/network_profile.hpp"
#include "proto/records/targets.hpp"
#include "remote/cloud/self_hosted_registry.hpp"
#include "remote/cloud/session_file.hpp"
#include "remote/mcp_core/engine.hpp"

namespace tavo::remote::cloud {
struct CloudCaches;
class CloudHttpClients;
}

namespace tavo::app {

class LocalAgentHostBackend;

/// A mesh node as the cloud lists it. Leases carry it whole and never read it, so it is
/// kept as the cloud's JSON value.
struct MeshNodeSummary {
  json::RawJson listed;

  friend bool operator==(const MeshNodeSummary&, const MeshNodeSummary&) = default;
};

/// Remembers `data_dir` as the home of the cloud authority key file, where the key in
/// force is recorded. Nothing is read from there: trust comes from the configuration.
void init_cloud_authority_cache_dir(const std::filesystem::path& data_dir);
/// The remembered home of the key cache; empty before the first call.
std::filesystem::path cloud_authority_cache_dir();

/// Restricts relay selection to the official relays (or lifts the restriction).
void set_prefer_official_relay_only(bool only_official);
bool prefer_official_relay_only();

/// The nine-digit peer code of a device id: the first 8 bytes of SHA-256 of the trimmed
/// id as a little-endian number, modulo 900,000,000, plus 100,000,000. None for a blank id.
std::optional<std::string> derive_peer_code(std::string_view device_id);

/// The account id of a private-cloud host: "private:" and the first 32 hex digits of
/// HMAC-SHA-256 of the trimmed access key under this program's scope label (the empty
/// text stands in for a missing key).
std::string private_node_scope_id(std::optional<std::string_view> access_key);

/// After the device's network changed: rebuilds the cloud HTTP clients of `caches` already
/// made (calls start on the general client again), forgets the observed public address, what `caches`
/// learnt of the network (CloudCaches::forget_network), the router port mapping and the
/// UDP preflight. Live connections are left alone.
void reset_network_transports(remote::cloud::CloudCaches& caches);

/// Fetches the network profile from the cloud at `cloud_base_url` (none or blank: the
/// configured official API URL) with a client of the kind `clients` start with and puts it
/// in force. Without any cloud to ask: "CLOUD_NOT_CONFIGURED: ...", and no request.
boost::asio::awaitable<Result<proto::records::DynamicNetworkProfile>> refresh_network_profile_from_account_cloud(
    const remote::cloud::CloudHttpClients& clients, std::optional<std::string> cloud_base_url);

// ---- The cloud session ("cloud_session.json") ---------------------------------------

/// What a sign-in leaves for the next start. The tokens never reach "account.json".
using PersistedCloudSession = remote::cloud::PersistedCloudSession;

/// Deletes "cloud_session.json" of `data_dir` (a failure to delete is ignored).
void clear_cloud_session(const std::filesystem::path& data_dir);

/// Remembers `data_dir` as the home of the authority key file, then gives the stored
/// cloud session (tokens opened) and puts its cloud's configured authority key in force. None without a file; a file that does not read is
/// kept aside ("cloud_session.json.damaged-<epoch ms>") and gives none.
std::optional<PersistedCloudSession> load_cloud_session(const std::filesystem::path& data_dir);

/// Makes the session's cloud's configured authority key the key in force, then stores the
/// session for the next start ("cloud_session.json", 0600, tokens sealed, replaced atomically).
Result<void> save_cloud_session(const std::filesystem::path& data_dir, const PersistedCloudSession& session);

/// Puts the configured authority key of `cloud_base_url` (the signed-in account's cloud)
/// in force and, when it has one, fetches the key the cloud states in the background and
/// compares the two: a different one is refused and written to the diagnostics, never
/// adopted. Nobody waits for it; a failed fetch is silent. Without a configured key
/// nothing is fetched: no key the cloud sends could be trusted. The fetch uses the HTTP
/// clients of `caches` (held until it ends).
void fetch_missing_cloud_authority_key(std::shared_ptr<remote::cloud::CloudCaches> caches,
                                       const std::string& cloud_base_url);

// ---- The mesh agent --------------------------------------------------------------

/// How this device announces itself in the account mesh.
struct MeshDeviceRegistration {
  std::string device_id;
  std::string display_name;
  std::string os_platform;
  std::string node_kind;
  std::string apk_flavor;
  std::string public_key_hex;
  std::uint16_t trp_port = 0;
  std::vector<std::string> lan_addrs;
  std::vector<std::string> wan_addrs;
  bool requires_pin = false;
  std::vector<proto::records::RemoteTargetSummary> targets;
};

/// The account profile the mesh last reported.
struct MeshProfile {
  std::optional<std::string> display_name;
  std::optional<std::string> avatar;
};

/// The running mesh agent of a signed-in account.
class CloudMeshHandle {
 public:
  virtual ~CloudMeshHandle() = default;
  /// True once the agent saw the account's authentication expire.
  virtual bool is_auth_expired() const = 0;
  /// Whether the agent's signalling connection is up; an agent that reports nothing is
  /// offline.
  virtual bool is_online() const { return false; }
  /// The agent's last failure, none while it has none to report.
  virtual std::optional<std::string> last_error() const { return std::nullopt; }
  /// The profile the cloud reported last, none before the first report.
  virtual std::optional<MeshProfile> latest_profile() const = 0;
  /// Takes the profile the cloud answered to this device's own change as its latest
  /// report, so that the account is not set back to the one reported before.
  virtual void note_profile(const MeshProfile& /*profile*/) {}
  /// Ends the agent; it reports nothing afterwards.
  virtual void shutdown() = 0;
  /// Asks the agent to re-open its signalling connection now (the network changed);
  /// returns at once, without waiting for it.
  virtual void reconnect_now() {}
};

/// Starts the mesh agent of a signed-in account and returns its handle at once. `host`
/// serves the relay opens and punch-hole offers the cloud sends while this device hosts
/// (null: it does not host, and they are dropped). The agent works in `caches`.
std::shared_ptr<CloudMeshHandle> spawn_cloud_mesh_agent(std::shared_ptr<remote::cloud::CloudCaches> caches,
                                                        const std::string& cloud_base_url,
                                                        const std::string& access_token,
                                                        MeshDeviceRegistration registration,
                                                        std::shared_ptr<LocalAgentHostBackend> host);

/// The account's mesh nodes: GET "/v1/mesh/nodes" under `cloud_base_url` on `clients`,
/// authorised by `access_token`, in the cloud's order (entries this build cannot read left out).
/// Errors: the node list call's texts ("list mesh nodes failed: ...", ...).
boost::asio::awaitable<Result<std::vector<MeshNodeSummary>>> list_account_mesh_nodes(
    remote::cloud::CloudHttpClients& clients, std::string cloud_base_url, std::string access_token);

// ---- Private cloud and self-hosted relays ----------------------------------------

/// The private-cloud standby configuration ("standby_self_hosted.json").
using StandbySelfHostedConfig = remote::cloud::StandbySelfHostedConfig;

/// A configured self-hosted relay: the cloud record, as "self_hosted_relays.json" holds it.
using SelfHostedRelay = proto::cloud::SelfHostedRelayNode;

// The two files and the trusted authorities they name (remote/cloud/self_hosted_registry):
// readers answer none or the empty list for a missing or damaged file (kept aside);
// writers seal the keys, replace the file atomically (0600) and, only once it is written,
// make the trusted authorities they are given (the state's, in its cloud caches) what the
// files name.
using remote::cloud::clear_standby_self_hosted;
using remote::cloud::load_self_hosted_relays;
using remote::cloud::load_standby_self_hosted;
using remote::cloud::read_self_hosted_relays;
using remote::cloud::save_self_hosted_relays;
using remote::cloud::save_standby_self_hosted;

// ---- Held for their commands ------------------------------------------------------

/// The result of an update check, as the page receives it.
using AppUpdateCheckView = proto::cloud::AppUpdateCheckView;

/// The MCP engine an agent talks to; the state's slot holds the one of this program.
using McpAdapterEngine = remote::mcp_core::McpAdapterEngine;

/// The number of tools in the MCP tool catalogue (41).
std::size_t mcp_tool_count();

}  // namespace tavo::app
