#pragma once
// Reaching a host through a relay the user runs: the access key check, the check of the
// relay's pinned public key, the meeting (a fresh bridge session the account cloud tells the
// host about, or the host's standing room named by its peer code) and the connect through
// the relay.
//
// The pin is a check on top of the relay's certificate, never in place of it: the relay's
// key is asked for over verified TLS (a plain "ws://" relay is accepted on this device only)
// and only a 2xx answer counts. The relay's HTTP routes get the access key in the header
// "x-tavo-relay-key"; the WebSocket join carries it in its `token` query, as the relay reads
// it. A room named by a peer code must be answered by a host whose id has that peer code;
// the host's identity key is pinned under its id by the connect. The bridge hands the access
// key to the account cloud as the host's token (hosts read it there). Relay URLs and keys
// never appear in error texts or log lines.

#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "proto/cloud/self_hosted.hpp"
#include "remote/client/connect.hpp"
#include "remote/client/connect_request.hpp"
#include "remote/cloud/cloud_client.hpp"

namespace tavo::remote::cloud {

class SignalBrokerRegistry;

/// A successful key check is trusted this long for the same relay and key.
inline constexpr std::chrono::seconds kSelfHostedPubkeyCacheWindow{60};
/// How long the bridge waits for the mesh agent's answer before signalling on its own.
inline constexpr std::chrono::milliseconds kSelfHostedBridgeBrokerWait{450};
/// The relay kind of a self-hosted relay, as the client's relay connects number it.
inline constexpr std::uint8_t kSelfHostedRelayKind = 2;
inline constexpr std::string_view kHostIdentityMismatchPrefix = "HOST_IDENTITY_MISMATCH: ";

/// The relay's HTTP base: trimmed, every trailing "/" removed, "wss://" → "https://",
/// "ws://" → "http://".
std::string self_hosted_http_base(std::string_view ws_url);
/// `ws_url` without trailing "/", then "/v1/relay/" and `name` (a session id or a room).
std::string self_hosted_relay_url(std::string_view ws_url, std::string_view name);
/// The controller's join: `relay_url` + "?role=controller&token=" + the encoded key.
std::string self_hosted_controller_url(std::string_view relay_url, std::string_view access_key);
/// `text` with every relay URL of `ws_url` (with its query redacted) and the key taken out.
std::string redact_self_hosted(std::string text, std::string_view ws_url, std::string_view access_key);

/// The last successful relay key check (one entry; each success replaces it). Its own
/// lock; any thread.
class SelfHostedKeyChecks {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  /// Whether `http_base` with `expected` passed less than 60 s before `now`.
  bool passed_recently(std::string_view http_base, std::string_view expected, SteadyTime now) const;
  void record_pass(std::string http_base, std::string expected, SteadyTime now);

 private:
  struct Entry {
    std::string http_base;
    std::string expected;
    SteadyTime checked_at;
  };
  mutable std::shared_mutex mu_;
  std::optional<Entry> entry_;
};

/// Checks the relay's key against `relay.server_pubkey_hex` when one is pinned (nothing to
/// do otherwise): a successful check of the same relay base and key less than 60 s before
/// `now` recorded in `checks` passes at once; otherwise GET "/v1/rendezvous/whoami" (2.5 s)
/// on `http` with the key in its header, where only a 2xx answer over verified TLS counts,
/// and a pass is recorded. Errors: the key check's text (before any network use),
/// "self-hosted relay pubkey check failed: ...", the decode text, "self-hosted relay public
/// key mismatch (expected {}, got {})".
boost::asio::awaitable<Result<void>> verify_self_hosted_pubkey_if_pinned(
    SelfHostedKeyChecks& checks, const HttpClient& http, const proto::cloud::SelfHostedRelayNode& relay,
    std::chrono::steady_clock::time_point now);
/// The same on the general client of `clients`, now.
boost::asio::awaitable<Result<void>> verify_self_hosted_pubkey_if_pinned(
    SelfHostedKeyChecks& checks, CloudHttpClients& clients, const proto::cloud::SelfHostedRelayNode& relay);

/// Asks the account cloud to have `target_device_id` join `relay_url` with `access_key` as
/// its token: through the mesh agent's live connection when one is registered in `brokers`
/// for this cloud and token and it answers within 450 ms, else on a signalling connection of its own
/// (authenticate, the bridge message, close; nothing read). Errors: "signal connect failed:
/// ...", the write's or the broker's text. The own connection dials with `net_caches`.
boost::asio::awaitable<Result<void>> bridge_via_self_hosted_signal(const SignalBrokerRegistry& brokers,
                                                                   std::shared_ptr<net::NetCaches> net_caches,
                                                                   const CloudClient& cloud,
                                                                   const std::string& access_token,
                                                                   const std::string& controller_device_id,
                                                                   const std::string& target_device_id,
                                                                   const std::string& session_id,
                                                                   const std::string& relay_url,
                                                                   const std::string& access_key);

/// Whether `room` has the form of a peer code (nine decimal digits).
bool is_peer_code_room(std::string_view room);
/// For a room named by a peer code: the stated `host_id` must have that code, else
/// "HOST_IDENTITY_MISMATCH: ...". Other rooms pass.
Result<void> check_room_host(std::string_view room, std::string_view host_id);

/// A controller connect through the relay at `controller_url` (kSelfHostedRelayKind) that
/// stops at the host's first answer, then `check_room_host` for `room`: a host that fails it
/// is closed. Errors: the connect's, the mismatch text; redacted.
boost::asio::awaitable<Result<client::TrpProbeStage>> probe_self_hosted_room(client::ConnectRequest request,
                                                                             std::string room,
                                                                             std::string ws_url,
                                                                             std::string access_key);

/// A whole controller session in a room of a self-hosted relay: the address normalised
/// (`normalize_private_node_ws_url`), the room (`normalize_peer_code`; empty: "远端设备识别码
/// / 房间号不能为空"), the key validated, "ws://" only on this device, the account user id
/// the caller's or the key's private-node scope; then the connect, the room check and the
/// host's decision. `request.address` is set here. Errors: those texts, the connect's.
boost::asio::awaitable<Result<std::shared_ptr<client::TrpRemoteClient>>> connect_self_hosted_room(
    client::ConnectRequest request, std::string_view ws_url, std::string_view room_id,
    std::optional<std::string> access_key);

}  // namespace tavo::remote::cloud
