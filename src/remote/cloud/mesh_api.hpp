#pragma once
// The cloud calls of the device mesh and of relays: the account's node list, this
// device's policy and lease, the official relay list (kept only where it verifies under
// the authority key configured for the cloud), device registration, peer resolution,
// relay sessions and receipts, session telemetry; the calls made to self-hosted relays
// (peer list, connection test, announce, key check, always with the key in the
// `x-tavo-relay-key` header and never in the URL), the round-trip probe of any relay and
// the network-profile fetch.
//
// Every call yields its record or one error text; a reply is read whole before anything
// is answered. Nothing here stores, caches or makes active what it receives, apart from
// the verified official relay list (kept in the certificate cache, official_relay_certs.hpp).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "proto/cloud/account_records.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "proto/cloud/mesh_registration.hpp"
#include "proto/cloud/official_relay_cert.hpp"
#include "proto/cloud/relay_session.hpp"
#include "proto/cloud/self_hosted.hpp"
#include "proto/records/network_profile.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/net_profile/cloud_refresh.hpp"

namespace tavo::remote::cloud {

class OfficialRelayCache;

/// "error decoding response body for url (<redacted url>): <reader text>".
std::string decode_error_text(std::string_view url, std::string_view reader_error);

/// GET "/v1/mesh/nodes" (bearer, resilient), the reply read to 8 MiB entry by entry: an
/// entry this build cannot read is left out (and listed as skipped), the others kept in
/// order. Errors: "list mesh nodes failed: {}", "list mesh nodes rejected ({status}):
/// {body}", "invalid mesh node list: {}".
boost::asio::awaitable<Result<proto::cloud::MeshNodeList>> list_nodes(const CloudClient& cloud,
                                                                      std::string access_token);

/// GET "/v1/mesh/policy?device_id=" + the percent-encoded id. Errors: "cloud policy
/// refresh failed: {}", "cloud policy refresh rejected ({status}): {body}", "invalid cloud
/// policy JSON: {}". The lease is returned unchecked: the caller checks it.
boost::asio::awaitable<Result<proto::cloud::CloudPolicyRefreshResponse>> refresh_policy(const CloudClient& cloud,
                                                                                        std::string access_token,
                                                                                        std::string device_id);

/// GET "/v1/mesh/relay/nodes": the certificates that verify now under the authority key
/// configured for this cloud (none without one), in reply order. The key the reply carries
/// is only compared with the configured one: a reply naming another key is refused whole
/// and logged ("cloud authority key mismatch for {base}"), caching nothing. A non-empty
/// verified list is stored in `cache` for this cloud. Errors: "list official
/// relay nodes failed: {}", "list official relay nodes status {status}", "invalid official
/// relay list: {}", the mismatch text.
boost::asio::awaitable<Result<std::vector<proto::cloud::OfficialRelayNodeCert>>> list_official_relay_nodes(
    OfficialRelayCache& cache, const CloudClient& cloud, std::string access_token);
/// The same with the authority key and the clock given; nothing is cached.
boost::asio::awaitable<Result<std::vector<proto::cloud::OfficialRelayNodeCert>>> list_official_relay_nodes_with(
    const CloudClient& cloud, std::string access_token, std::optional<std::string> authority_pubkey_hex,
    std::uint64_t now_ms);

/// POST "/v1/mesh/devices/register" on the general client only. Errors: "register mesh
/// device failed: {}", the cloud's error text, "invalid mesh summary JSON: {}".
boost::asio::awaitable<Result<proto::cloud::MeshNodeSummary>> register_mesh_device_http(
    const CloudClient& cloud, std::string access_token, proto::cloud::MeshDeviceRegistration registration);

/// Why a peer-code lookup failed: the cloud knows no such device (404), refused the
/// credentials (401, 403), could not answer (408, 429, 5xx), did not answer (no reply, a
/// time-out), answered what does not read, or refused the request otherwise.
enum class PeerResolveFailure : std::uint8_t { not_found, credentials, unavailable, unreachable, bad_reply, refused };
struct PeerResolveError {
  PeerResolveFailure kind = PeerResolveFailure::refused;
  std::string text;  // "resolve peer failed: {}", the cloud's error text, "invalid peer summary JSON: {}"
};

/// POST "/v1/mesh/peers/resolve" with {"peer_code": trimmed code}; errors as above.
boost::asio::awaitable<std::expected<proto::cloud::MeshNodeSummary, PeerResolveError>> resolve_mesh_peer(
    const CloudClient& cloud, std::string access_token, std::string peer_code);

/// What the controller asks a relay session for.
struct RelaySessionAsk {
  std::string target_device_id;
  std::optional<std::string> controller_device_id;
  std::optional<std::string> controller_device_name;
  std::optional<std::string> controller_os;
  std::optional<std::string> preferred_relay_node_id;
  std::vector<proto::cloud::RelayNodeRttProbe> node_rtts;
  std::vector<std::string> exclude_node_ids;
};

/// The pause between attempts after a 503 (a timer; tests pass their own).
using RetryWait = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

/// POST "/v1/mesh/relay/session", up to 3 attempts: a 503 on the first two waits 750 ms,
/// then 1.5 s. Errors: "open relay session failed: {}", the
/// hosting-disabled and offline-signalling texts, "open relay session rejected ({status}):
/// {message}", "invalid relay session ticket: {}".
boost::asio::awaitable<Result<proto::cloud::RelaySessionTicket>> open_relay_session_smart_with_controller(
    const CloudClient& cloud, std::string access_token, RelaySessionAsk ask, RetryWait wait = {});

/// The body the relay-session opening sends (controller texts trimmed, blank ones left out;
/// `official_only` read from the official-relays-only switch now).
proto::cloud::RelaySessionRequest relay_session_request(const RelaySessionAsk& ask);

/// POST "/v1/relay/client-receipt". Errors: "report relay traffic receipt failed: {}", the
/// cloud's error text.
boost::asio::awaitable<Result<void>> report_relay_traffic_receipt(const CloudClient& cloud, std::string access_token,
                                                                  proto::cloud::RelayTrafficReceiptRequest receipt);

struct SessionTelemetry {
  std::string session_id;
  std::string controller_device_id;
  std::string controller_device_name;
  std::string controller_os;
  std::string target_device_id;
  std::string peer_kind;
  std::string event;
  std::uint64_t duration_secs = 0;
};
/// The telemetry object, keys in ascending byte order.
std::string session_telemetry_json(const SessionTelemetry& t);
/// POST "/v1/mesh/session-log" on `http`; the outcome is dropped.
boost::asio::awaitable<void> post_session_telemetry(const HttpClient& http, std::string base_url,
                                                    std::string access_token, SessionTelemetry telemetry);

// ---- Self-hosted relays ----------------------------------------------------------------

inline constexpr std::string_view kRelayKeyHeader = "x-tavo-relay-key";
inline constexpr std::string_view kSelfHostedKeyRefused = "自建私有节点密钥错误（Access Key 不匹配）";
inline constexpr std::string_view kSelfHostedRateLimited = "密钥错误尝试过于频繁，已被节点临时限流，请稍后再试";

/// GET R + "/v1/self-hosted/peers" on `http` (5 s), the key in the header, the reply read
/// to 1 MiB entry by entry (a peer that does not read is left out). Errors: the key
/// check's text, "private node peer list failed: {}", the key text on 401, the cloud's
/// error text, "invalid self-hosted peers payload: {}".
boost::asio::awaitable<Result<proto::cloud::SelfHostedPeerEntries>> list_private_node_peers(
    const HttpClient& http, std::string relay_ws_url, std::optional<std::string> access_key);

/// The same request with 4 s, for the connection test: success on any 2xx.
boost::asio::awaitable<Result<void>> test_private_node_connection(const HttpClient& http, std::string relay_ws_url,
                                                                  std::optional<std::string> access_key);

/// POST R + "/v1/self-hosted/announce" (6 s), with the key header when a key is set; the
/// outcome is dropped.
boost::asio::awaitable<void> announce_self_hosted_peer(const HttpClient& http, std::string relay_ws_url,
                                                       std::optional<std::string> access_key,
                                                       proto::cloud::SelfHostedPeerAnnounce announce);

/// GET R + "/v1/rendezvous/whoami" (2.5 s) with the trimmed key when not blank: the
/// relay's key (`node_pubkey_hex`, else `server_pubkey_hex`, trimmed, lower-cased; empty
/// when neither). Only a 2xx reply is read. Errors: "self-hosted relay pubkey check
/// failed: {}" (transport, or "HTTP {status}"), the decode text.
boost::asio::awaitable<Result<std::string>> fetch_self_hosted_relay_pubkey(const HttpClient& http,
                                                                           std::string relay_http_base,
                                                                           std::optional<std::string> access_key);

/// The round trip to a relay in whole milliseconds on `http` (`bound` per request, 450 ms
/// unless given): GET "/v1/diag/ping?ts=<now>", after a 404 GET "/healthz". None on any
/// failure.
boost::asio::awaitable<std::optional<std::uint32_t>> measure_relay_rtt_ms(
    const HttpClient& http, std::string relay_url,
    std::chrono::milliseconds bound = std::chrono::milliseconds(450));

// ---- The network profile -----------------------------------------------------------

/// The one GET of the network-profile fetch on `http`, bounded by `limit`: a reply of any
/// status, or the transport error's text.
net_profile::ProfileGet profile_get_on(HttpClientHandle http, std::chrono::milliseconds limit);

/// Fetches the profile under `base_url` with a client of its own (5 s; `direct`: the direct
/// kind, as calls start with when the direct client is preferred) and puts it in force.
/// Errors as `net_profile::refresh_network_profile_with`, and the client's build error.
boost::asio::awaitable<Result<proto::records::DynamicNetworkProfile>> refresh_network_profile_from_cloud(
    bool direct, std::string base_url);

}  // namespace tavo::remote::cloud
