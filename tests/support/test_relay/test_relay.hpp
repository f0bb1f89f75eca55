#pragma once
// A relay for tests: a real wss server (TLS with a certificate from a test CA, the
// WebSocket upgrade on "/v1/relay/{sid}?role=...&token=..."), running on a runtime of its
// own; the calls below may come from any thread.
//
// Its rules:
//   - A join names the session id in the path (a lane sub-stream id such as "abc__media_2"
//     is a session of its own) and `role` ("host" or "controller") and `token` in the
//     query (percent-encoded). It is accepted only with a token given to `allow` for the
//     session (the base id of a lane) and that role, and only once per session id, role
//     and token: a replayed join is refused.
//   - Each session pairs exactly one host and one controller. An accepted join gets
//     "101 Switching Protocols" at once, with the capabilities in "x-tavo-relay-caps";
//     from then on the relay reads no frames: it moves the bytes of one leg to the other,
//     through a buffer of `leg_buffer` bytes per direction (a leg is read again only when
//     its last bytes are written to the other: a slow reader slows its sender). Bytes a
//     leg sends before its peer joins wait in that buffer.
//   - A leg whose peer has not joined within `unpaired_limit` is closed. When one leg of
//     a pair ends, the other is closed too (its bytes already forwarded go out first).
//   - Refusals are HTTP answers with a text body and "Connection: close": 404 for another
//     path, 426 for a request that is not a WebSocket upgrade, 400 for a missing or
//     unknown role or token, 403 for a token not issued for that session and role or
//     already used, 409 when the role is already taken in the session.
//
// Self-hosted mode (`self_hosted_key` set), as a relay a user runs for themselves:
//   - A join whose `token` equals the access key is accepted for any session id (a fresh
//     bridge session or a named room such as a peer code) without `allow`, and may be
//     repeated (the key is the same on every join); other tokens follow the rules above.
//   - GET "/v1/rendezvous/whoami" answers {"node_pubkey_hex": `node_pubkey_hex`} (or the
//     `whoami_body` set for the test) when the header "x-tavo-relay-key" holds the access
//     key, and 401 otherwise; each such request is recorded.
//   - A room joined by the key keeps pairing: a host joining a room whose session is
//     already paired opens the room's next session, where the next controller meets it (a
//     controller joining a paired room with no host waiting is refused with 409).
//   - The private-node directory (private_node_routes.hpp): POST "/v1/self-hosted/announce"
//     and GET "/v1/self-hosted/peers" with the key in "x-tavo-relay-key" (401 otherwise);
//     `script_peer_lists` makes the next peer lists answer given statuses. Recorded.
//
// Limits (a test peer, still robust): request head 8 KiB, session id 256 bytes, 5 s for the
// TLS handshake and 10 s for the request, 30 s per write, `idle_limit` for a paired leg
// to send anything.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/records/relay_transport_caps.hpp"

namespace tavo::test {

class TestCa;

struct TestRelayOptions {
  std::string address = "127.0.0.1";
  /// Names in the server certificate besides `address`.
  std::vector<std::string> dns_names = {"localhost"};
  /// The CA that signs the relay's certificate (share the test cloud's so one root serves
  /// both); a CA of its own when null.
  std::shared_ptr<const TestCa> ca;
  /// What "x-tavo-relay-caps" announces; no header when empty.
  std::optional<proto::records::RelayTransportCapabilities> caps =
      proto::records::RelayTransportCapabilities{2, 4, false, false, false, 4, std::nullopt};
  std::chrono::milliseconds unpaired_limit = std::chrono::seconds(30);
  std::chrono::milliseconds idle_limit = std::chrono::minutes(5);
  std::size_t leg_buffer = 256 * 1024;
  /// "/v1/diag/ping" and "/healthz" (any query) are answered with these statuses, an empty
  /// body and "Connection: close", each after `diag_delay` (404 on the ping makes a
  /// measuring client fall back to "/healthz").
  unsigned ping_status = 200;
  unsigned healthz_status = 200;
  std::chrono::milliseconds diag_delay{0};
  /// The UDP edge echo on the relay's own port: a request (kind 10) gets its reply (kind
  /// 11, the observed source) after `diag_delay`; off when false.
  bool udp_echo = false;
  /// The access key of the self-hosted mode; the mode is off without one.
  std::optional<std::string> self_hosted_key;
  /// The node key that "/v1/rendezvous/whoami" states, as hex text.
  std::string node_pubkey_hex;
  /// Replaces whoami's JSON body when set (a relay stating its key in another member, or
  /// none).
  std::optional<std::string> whoami_body;
};

/// One "/v1/rendezvous/whoami" request as the relay answered it.
struct WhoamiRequest {
  std::uint64_t connection = 0;
  unsigned status = 0;  // 200 with the key, 401 without it
};

/// One private-node directory request as the relay answered it.
struct SelfHostedCall {
  std::uint64_t connection = 0;
  std::string route;  // "GET /v1/self-hosted/peers", "POST /v1/self-hosted/announce"
  unsigned status = 0;
  bool had_query = false;  // the target carried a query ("?...")
  std::string body;
};

/// One join as the relay decided it.
struct RelayJoin {
  std::uint64_t connection = 0;  // 1, 2, ... per accepted connection
  std::string sid;               // as in the path ("" when the path was not a relay one)
  std::string role;              // as in the query, decoded
  unsigned status = 0;           // 101 when accepted
  std::string reason;            // the refusal's text, "" when accepted
};

/// One session (a pairing under a session id) as the relay saw it.
struct RelaySessionRecord {
  std::string sid;
  bool paired = false;
  bool unpaired_closed = false;  // a leg waited past `unpaired_limit`
  bool ended = false;            // every leg of it is gone
  std::uint64_t controller_to_host = 0;  // bytes forwarded
  std::uint64_t host_to_controller = 0;
  std::uint64_t host_bytes_unpaired = 0;  // read from the host leg before any controller joined
};

struct RelayRecord {
  std::vector<RelayJoin> joins;
  std::vector<RelaySessionRecord> sessions;  // in order of the first join
  std::vector<std::string> diag_paths;       // diagnostic paths requested, in order
  std::uint64_t connections = 0;             // TCP connections accepted
  std::vector<WhoamiRequest> whoami;          // in the self-hosted mode
  std::vector<SelfHostedCall> self_hosted_calls;  // the directory's, in the self-hosted mode

  std::size_t accepted() const;
  std::size_t refused() const;
  /// The latest session under `sid`, or nothing.
  const RelaySessionRecord* session(const std::string& sid) const;
};

class TestRelay {
 public:
  /// Starts the listener on a free port. Throws std::runtime_error when it cannot.
  explicit TestRelay(TestRelayOptions options = {});
  ~TestRelay();  // stops the listener and every leg
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::uint16_t port() const;
  /// "wss://<address>:<port>" ("[..]" around IPv6).
  std::string base_url() const;
  /// base_url() + "/v1/relay/" + sid: a session's relay URL without the query.
  std::string session_url(const std::string& sid) const;
  /// The root of the CA that signed the relay's certificate, as PEM.
  const std::string& ca_pem() const;

  /// Accepts one join of `role` ("host" or "controller") to `sid` (and to its lane
  /// sub-streams, each once) with `token`.
  void allow(const std::string& sid, const std::string& role, const std::string& token);
  /// The next peer lists answer these statuses in turn (self-hosted mode).
  void script_peer_lists(std::vector<unsigned> statuses);

  RelayRecord record() const;
  /// Waits until `done` holds for the record; false when `limit` passes first.
  bool wait_for(const std::function<bool(const RelayRecord&)>& done, std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavo::test
