#pragma once
// The mesh agent keeps this device present in the account mesh while a cloud session is
// valid: one long-lived task per signed-in account holding the signalling WebSocket
// ("/v1/signal") to the account cloud. It registers the device on every connection, sends
// a heartbeat every 10 s (with the host's addresses on every third), ends a session that
// has been silent for more than 65 s, reconnects after any loss (rotating through the
// cloud's fallback base URLs, backing off while the cloud stays away) and acts on what the
// cloud sends: directory and policy changes, relay opens and punch-hole offers for the
// host, answers to this device's own punch-hole requests, endpoint migrations, sign-outs.
//
// What it learns it publishes in cells that the application reads through the handle;
// other parts of the program reach the live socket through the broker registry
// (signal_brokers.hpp). It stops when the handle asks it to, or by itself when the cloud
// signs this device out or refuses its credentials.
//
// Concurrency: the agent is one task on its own strand; the handle's accessors may be
// called from any thread and only copy a cell under its lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/raw_json.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "proto/cloud/mesh_registration.hpp"
#include "proto/records/targets.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/host_signal_addrs.hpp"
#include "remote/ws/client_connect.hpp"

namespace tavo::remote::cloud {

/// The hosting side the agent serves, filled by the application.
class MeshHostHooks {
 public:
  virtual ~MeshHostHooks() = default;
  virtual std::vector<proto::records::RemoteTargetSummary> list_targets() = 0;
  virtual bool requires_pin() = 0;
  /// Serves one relay leg as host (`relay_url` complete with role and token) until the
  /// relay session ends.
  virtual boost::asio::awaitable<void> serve_relay(std::string relay_url) = 0;
};

/// The agent's timings and seams. The defaults are the product's; tests shorten them.
struct MeshAgentOptions {
  std::chrono::milliseconds heartbeat_period{10'000};
  /// A session whose last read is older than this at a heartbeat is ended.
  std::chrono::milliseconds stale_after{65'000};
  /// The wait after the first failure; each further failure doubles it up to
  /// `retry_wait_max` (±20 % jitter); a session registered for `retry_reset_after` resets it.
  std::chrono::milliseconds retry_wait{1'200};
  std::chrono::milliseconds retry_wait_max{60'000};
  std::chrono::milliseconds retry_reset_after{60'000};
  /// The pause before connecting again after the registration could not be written.
  std::chrono::milliseconds register_retry{2'000};
  /// Bound of the connect and upgrade, and of every frame write.
  std::chrono::milliseconds connect_limit{10'000};
  std::chrono::milliseconds write_limit{10'000};
  /// The window and limits of relay opens and punch-hole offers.
  std::chrono::milliseconds rate_window{10'000};
  /// The monotonic clock of the staleness test and the rate windows.
  std::function<std::chrono::steady_clock::time_point()> now;
  /// TLS and dial settings of the signalling socket (the process-wide TLS ones by default;
  /// the dial always uses the network caches of the agent's cloud caches).
  ws::WsClientOptions ws;
  /// Where the host's addresses come from (the system's by default).
  std::function<HostSignalSources()> signal_sources;
  /// The base URL and its fallbacks (resolve_effective_cloud_base_url by default).
  std::function<EffectiveCloudBase(std::string_view)> resolve_base;
  /// Told the time from writing a heartbeat to reading the next acknowledgement (for
  /// measurements; runs on the agent's task and must return at once).
  std::function<void(std::chrono::nanoseconds)> on_heartbeat_ack;
};

struct MeshAgentCells;
struct CloudCaches;

/// The application's view of a running agent. Copies share the agent.
class CloudMeshHandle {
 public:
  explicit CloudMeshHandle(std::shared_ptr<MeshAgentCells> cells) : cells_(std::move(cells)) {}

  /// The agent's most recent failure, none since the last registration; except that an
  /// authority key the cloud stated against the configured one stays until the cloud
  /// states the configured key.
  std::optional<std::string> last_error() const;
  /// Asks for a new signalling connection now; returns at once. Several requests before
  /// the agent looks collapse into one.
  void reconnect_now() const;
  /// A copy of the account's policy as the cloud sent it last (the initial one before).
  std::optional<::tavo::json::RawJson> current_policy() const;
  /// (display name, revision, avatar) of the account profile; none before the first report.
  std::optional<std::tuple<std::string, std::uint64_t, std::string>> latest_profile() const;
  /// Takes a profile the cloud answered outside the signalling connection (a profile
  /// change this device made) as the latest report.
  void note_profile(std::string display_name, std::string avatar) const;
  /// The account's mesh directory as the cloud sent it last.
  std::vector<proto::cloud::MeshNodeSummary> snapshot_nodes() const;
  /// True once the cloud signed this device out or refused its credentials; never cleared.
  bool is_auth_expired() const;
  /// Ends the agent (a Close frame when a session is up); no effect once it has ended.
  void shutdown() const;
  /// Whether the cloud acknowledged the current session.
  bool is_online() const;
  /// Whether the agent's task has ended and let go of everything it held.
  bool has_stopped() const;
  /// How many relay opens the agent took up (target and token checked, within the rate, a
  /// permit free) since it started; counted as each is read, before its leg starts.
  std::uint64_t relay_opens_taken() const;
  /// How many bytes the agent has read from its signalling sessions since it started (what
  /// followed each upgrade answer); counted as each read is taken.
  std::uint64_t bytes_read() const;
  /// How many heartbeats the agent has written since it started; each one counted passed the
  /// staleness test of its session first.
  std::uint64_t heartbeats_sent() const;

 private:
  std::shared_ptr<MeshAgentCells> cells_;
};

/// Starts the agent ("tavo-cloud-signal": a task of the current runtime, else its own
/// thread) and returns its handle at once; nothing waits for the network and nothing fails.
/// The agent lists its live connection among the brokers of `caches` and keeps the
/// relay certificates and round trips of its cloud there; without `caches` it does not
/// start (its last error kNoCloudCaches, stopped at once).
CloudMeshHandle spawn_cloud_mesh_agent(std::shared_ptr<CloudCaches> caches, std::string cloud_base_url,
                                       std::string access_token, proto::cloud::MeshDeviceRegistration registration,
                                       std::optional<::tavo::json::RawJson> initial_policy,
                                       std::shared_ptr<MeshHostHooks> host, MeshAgentOptions options = {});

}  // namespace tavo::remote::cloud
