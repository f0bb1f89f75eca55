#pragma once
// A small account cloud for tests: a real HTTPS server (HTTP/1.1 with keep-alive, a server
// certificate from a test CA made at start), a plain-HTTP listener beside it, and an
// optional loopback-only control port (HTTP, JSON) through which another process scripts
// it and reads its record. Everything runs on a runtime of its own; the calls below may
// come from any thread.
//
// The cloud answers the account, enrolment, mesh, QR login, authority-key and
// observed-address routes with the records of proto/cloud. Its rules where a reply could
// go several ways:
//   - Error replies are `{"error":"<text>"}` with Content-Type application/json; success
//     replies are the record as compact JSON in declared key order. Routes whose reply
//     carries no record answer `{"ok":true}`.
//   - Access tokens ("at_" + 32 hex) live `access_ttl`, refresh tokens ("rt_" + 32 hex)
//     `refresh_ttl`, both measured on the cloud's clock (the wall clock plus the offset of
//     `advance_clock`). A refresh consumes its refresh token and issues a new pair for the
//     same device; the old access token lives on until it expires. A refresh token is
//     bound to its device: another `device_id` is refused.
//   - Bearer routes: no `Authorization: Bearer <token>` gives 401 "missing bearer token",
//     an unknown token 401 "invalid access token", an expired one 401 "access token expired".
//   - Sign-in and registration register the device (from the request's device fields)
//     with the account; a device id belongs to the last account that signed it in. The
//     node list is the account's devices in order of first registration; a device is
//     online once it registered through "/v1/mesh/devices/register". Devices added by
//     `add_mesh_devices` join the list at once, online as asked, with no tokens of their
//     own; no live session hears of them.
//   - Leases are issued at the cloud's now for `lease_ttl`, ids "lease-<n>", signed with
//     the authority key made at start; their policy is the account's policy (default
//     {"max_devices":10,"plan":"test"}).
//   - Remote sign-out removes the device from the account and revokes its tokens.
//   - QR codes ("qr-<n>", a 32-hex secret, unless set by `set_next_qr`) live `qr_ttl`:
//     pending -> scanned (scan) -> confirmed (confirm, from pending or scanned). Status of a
//     confirmed code carries the login of the desktop device in the confirming account,
//     the same tokens on every poll. Unknown code 404, wrong secret 403, past its time 410.
//   - Single sign-on tickets ("sso-<n>", verification code "VC-<n>") live `app_sso_ttl`.
//     The start names this cloud's https origin as the control origin and
//     "<origin>/app-sso/authorize?ticket=<id>" as the page; polls must carry the verifier
//     whose SHA-256 hex the start sent, and the start's device id (else 403). A poll
//     answers "pending", "approved" (with the login of the started device in the
//     approving account, the same on every poll), "cancelled", or "expired" once the
//     ticket's time passed undecided. Unknown ticket 404.
//     Test-only, standing in for the user at the sign-in page: POST
//     "/v1/test/app-sso/<id>/approve" with {"email","password"} and optionally
//     "trust_mode" and "idle_timeout_mins"; POST "/v1/test/app-sso/<id>/cancel". Wrong
//     password 403, a ticket already decided 409, past its time 410.
//   - GET "/v1/public/oauth-providers" lists two providers for product "tavo-remote",
//     none for any other.
//   - Password reset codes are six digits, "100001" upward, readable with `reset_code`.
//     A second request for the same address within the 60 s cool-down (the cloud's
//     clock) sends no code and gets 429.
//   - GET "/v1/public/announcements" lists, for product "tavo-remote", one announcement
//     with every key (HTML bodies with markup and a script) and one with "id" and "slug"
//     alone; no other product has any.
//   - POST "/v1/feedback/submit" (bearer optional; a token sent must be valid) stores the
//     ticket as "fb-<n>" with a lookup token ("lt_" + 32 hex); "/v1/feedback/lookup"
//     answers the tickets whose id and token match, in request order, with the replies
//     added by `add_feedback_reply` (status "answered" once there is one, else "open").
//   - POST "/v1/public/crash-reports" answers {"accepted":true,"crash_id":"crash-<n>",
//     "fingerprint": the report's grouping key}; the bodies are kept in arrival order.
//   - The observed address is the peer address of the connection.
//   - GET "/v1/releases/ota-manifest" answers only from scripts: 404 "no update manifest"
//     otherwise.
//   - POST "/v1/mesh/peers/resolve" (bearer) with {"peer_code"} answers the node the test
//     added for that code or device id (`add_resolvable_peer`), else the caller's account
//     device whose peer code it is; 404 "peer not found" otherwise, 400 without a code.
//   - POST "/v1/relay/client-receipt" (bearer) takes a relay traffic receipt whose "role"
//     is "host" or "controller" and answers `{"ok":true}`; the record keeps it.
//   - POST "/v1/mesh/session-log" keeps each request's body bytes and "authorization"
//     header as they came (also when refused), then answers a bearer route's refusal or
//     `{"ok":true}`; the body is not read.
//   - A request body that does not read as its record gives 400 with the reader's text;
//     an unknown route 404 "no route <METHOD> <path>"; a known path with another method 405.
//
// Scripted replies: a queue per route pattern ("METHOD /path", "*" in the path matching
// any run of characters other than "/"); a request whose route has a queued reply gets
// the first one instead of the cloud's answer (the cloud's state does not change). Every
// request is recorded, scripted or not.
//
// The signalling socket: "/v1/signal" on both listeners is a WebSocket (text frames of
// at most 4 MiB, each one envelope of proto/cloud/signal_envelope.hpp):
//   - "register_device" (a device of the token's account) and "authenticate_session" (a
//     controller) are answered with "registered": the account's policy, profile and node
//     list, the network profile set here, and the certificates of the attached relays
//     signed with the authority key. A token that is unknown or expired gets "error"
//     {"code":"unauthorized"}, a device of another account "register_denied"; both close.
//   - "heartbeat" gets "heartbeat_ack" {"server_time_ms": the cloud's now}; its targets,
//     and its address lists when either is not empty, update the node.
//   - Every change of an account's node list (a registration, a session's end, a heartbeat
//     that changed the node, a sign-out) goes to every other live session of the account
//     as "directory_snapshot".
//   - "punch_hole_request" reaches the target's session as "punch_hole_offer", and the
//     target's "punch_hole_ready" goes back to the requesting session as it came; a target
//     without a session (or of another account) gets the requester "error"
//     {"code":"target_offline"}. "ephemeral_self_hosted_bridge" reaches the target as a
//     self-hosted "relay_open" (no certificate).
//   - POST "/v1/mesh/relay/session" opens a session on the first attached relay: the
//     relay accepts exactly the two tokens of the ticket, and the target's session gets
//     "relay_open" with the host token, the policy and the relay's certificate. A target
//     of another account 404, without a session 409 "target device is not currently
//     connected to signaling gateway", no relay attached 503.
//   - A remote sign-out pushes "remote_account_sign_out" to the device's session.
//   - A profile change (PUT "/v1/auth/profile") pushes "profile_updated" with the new
//     name, avatar and time to every live session of the account.
//   - Sessions end after 90 s without a frame from the peer; a session whose outbound
//     queue passes 256 frames or 8 MiB is closed, as is one whose write takes 30 s.
//   - The first frame's bytes sent together with the upgrade request (before its answer)
//     are not read: clients wait for the answer.
//
// Limits (a test peer, still robust): request head 64 KiB, request body 1 MiB, 30 s for a
// request to arrive on an idle connection, 30 s per write, 5 s for a TLS handshake.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/cloud/account_records.hpp"
#include "proto/cloud/endpoint_directive.hpp"
#include "proto/cloud/feedback_records.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "proto/cloud/mesh_registration.hpp"
#include "proto/cloud/official_relay_cert.hpp"
#include "proto/cloud/signal_envelope.hpp"
#include "proto/records/enums.hpp"
#include "proto/records/network_profile.hpp"

namespace tavo::test {

class TestCa;
class TestRelay;

struct CloudHeader {
  std::string name;
  std::string value;
  friend bool operator==(const CloudHeader&, const CloudHeader&) = default;
};

/// One request as it arrived.
struct RecordedRequest {
  std::uint64_t connection = 0;  // 1, 2, ... per accepted connection, both listeners
  bool tls = false;
  std::string alpn;                  // the protocol the handshake chose, "" for none
  std::string method;                // "GET", "POST", ...
  std::string target;                // exactly as sent, escapes kept
  std::vector<CloudHeader> headers;  // in order, names spelled as sent
  std::string body;                  // the body bytes (after any chunked framing)
  bool scripted = false;             // answered from a script

  /// The target up to "?" and after it ("" without a query).
  std::string_view path() const;
  std::string_view query() const;
  /// The first header of that name (compared without case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

/// A reply given in place of the cloud's. The reply goes out as raw bytes: the status
/// line, `headers` as given, Content-Length (unless `content_length` is false or the
/// headers name one), then `body`.
struct ScriptedReply {
  unsigned status = 200;
  std::optional<std::string> reason;  // default: the standard phrase ("" for unknown codes)
  std::vector<CloudHeader> headers;
  std::string body;
  bool content_length = true;
  std::chrono::milliseconds delay{0};           // before the first byte of the reply
  std::size_t trickle_bytes = 0;                // >0: the body in pieces of this size...
  std::chrono::milliseconds trickle_interval{0};  // ...each after this pause
  std::optional<std::size_t> close_after;       // abrupt close once this many bytes of the
                                                // reply are out (0: no reply at all)
  /// Runs on the cloud's thread once the request is read, before any of the reply: what
  /// a test makes happen while the client waits for the answer.
  std::function<void()> before_reply;

  /// `body` with Content-Type application/json.
  static ScriptedReply json(unsigned status, std::string body);
  /// `body` with Content-Type text/plain; charset=utf-8.
  static ScriptedReply text(unsigned status, std::string body);
};

/// One request to the peer-to-peer session log, as it came.
struct SessionLogEntry {
  std::optional<std::string> authorization;
  std::string body;
};

/// A device of an account as the cloud keeps it.
struct TestDevice {
  std::string device_id;
  std::string device_name;
  std::string os_platform = "linux";
  proto::records::RemoteNodeKind node_kind = proto::records::RemoteNodeKind::LinuxDesktop;
  std::optional<proto::records::AndroidApkFlavor> apk_flavor;
  std::string public_key_hex;
};

/// What the signalling socket does wrong, on purpose, to one connection. Apart from
/// `NeverUpgrade`, each starts once the session is answered "registered" (at once when
/// made on a live session).
enum class SignalHostility {
  NeverUpgrade,    // reads the upgrade request and never answers it (closes after 60 s)
  OversizedFrame,  // one text frame of 4 MiB + 1 byte, then the session goes on
  BrokenFraming,   // bytes that are no WebSocket frame (a reserved opcode)
  Flood,           // "heartbeat_ack" frames back to back until the peer goes (60 s at most)
  Silence,         // reads and writes nothing more (closes after 100 s)
};

/// What one device (a host or a controller) sent on its signalling sessions.
struct SignalRecord {
  std::vector<std::string> messages;  // text frames as received, in order (the latest 4,096)
  std::uint64_t pings = 0;
  bool connected = false;  // the device has a live session
};

struct TestCloudOptions {
  /// Where the HTTPS and plain listeners listen (an address inside a namespace when the
  /// cloud is started there); the control port is always on 127.0.0.1.
  std::string address = "127.0.0.1";
  /// Names in the server certificate besides `address`.
  std::vector<std::string> dns_names = {"localhost"};
  /// Whether the certificate names `address` too (false: a client dialling the address
  /// meets a certificate for other names).
  bool address_in_certificate = true;
  /// A certificate whose time ended yesterday.
  bool expired_certificate = false;
  /// The CA that signs the server certificate (share one with a test relay, or across the
  /// clouds of one process, so one root serves all); a CA of its own when null.
  std::shared_ptr<const TestCa> ca;
  bool plain_listener = true;
  bool control_port = false;
  std::chrono::milliseconds access_ttl = std::chrono::minutes(15);
  std::chrono::milliseconds refresh_ttl = std::chrono::hours(24 * 30);
  std::chrono::milliseconds lease_ttl = std::chrono::hours(24);
  std::chrono::milliseconds qr_ttl = std::chrono::seconds(180);
  std::chrono::milliseconds app_sso_ttl = std::chrono::seconds(300);
};

class TestCloud {
 public:
  /// Starts the listeners on free ports. Throws std::runtime_error when it cannot.
  explicit TestCloud(TestCloudOptions options = {});
  ~TestCloud();  // stops every listener and connection
  TestCloud(const TestCloud&) = delete;
  TestCloud& operator=(const TestCloud&) = delete;

  std::uint16_t https_port() const;
  std::uint16_t plain_port() const;    // 0 without the plain listener
  std::uint16_t control_port() const;  // 0 without the control port
  /// "https://<address>:<port>" and "http://<address>:<port>" ("[..]" around IPv6).
  std::string base_url() const;
  std::string plain_base_url() const;
  /// The test CA's root (the trust anchor a client needs) as PEM.
  const std::string& ca_pem() const;
  /// The authority key leases are signed with, and its seed (to sign documents in tests).
  const std::string& authority_pubkey_hex() const;
  const std::string& authority_seed_hex() const;

  // ---- the cloud ----
  /// Adds an account; returns its user id ("user-<n>"). An existing e-mail is replaced.
  std::string add_account(const std::string& email, const std::string& password,
                          const std::string& display_name);
  /// Registers `device` with the account of `email` and signs it in: the login reply with
  /// fresh tokens and lease, as the sign-in route would give it. Throws for an unknown e-mail.
  proto::cloud::CloudLoginResponse sign_in_device(const std::string& email, const TestDevice& device);
  /// Registers each device with the account of `email` as "/v1/mesh/devices/register" would
  /// (one of the same id is replaced), `online` or not, without signing any in; returns the
  /// account's device count. Throws for an unknown e-mail.
  std::size_t add_mesh_devices(const std::string& email, const std::vector<proto::cloud::MeshDeviceRegistration>& devices,
                               bool online);
  /// The account's policy value (compact JSON text); throws for an unknown e-mail or bad JSON.
  void set_policy(const std::string& email, const std::string& policy_json);
  /// The latest password reset code sent to `email`, or nothing.
  std::optional<std::string> reset_code(const std::string& email) const;
  /// A public reply to a feedback ticket; false for an unknown ticket.
  bool add_feedback_reply(const std::string& feedback_id, const std::string& responder, const std::string& text);
  /// The user id that sent a ticket ("" without an account); none for an unknown ticket.
  std::optional<std::string> feedback_submitter(const std::string& feedback_id) const;
  /// The crash-report bodies received, as they arrived.
  std::vector<std::string> crash_report_bodies() const;
  /// The session-log requests received, as they arrived.
  std::vector<SessionLogEntry> session_log() const;
  /// The device ids of the account, in node-list order.
  std::vector<std::string> device_ids(const std::string& email) const;
  /// The id and secret of the next QR code created.
  void set_next_qr(std::string qr_id, std::string secret);
  /// Moves the cloud's clock (tokens, leases, QR codes) by `delta` (may be negative).
  void advance_clock(std::chrono::milliseconds delta);
  std::uint64_t now_ms() const;

  // ---- peer codes ----
  /// A node POST "/v1/mesh/peers/resolve" answers to every signed-in caller whose code (or
  /// device id) names it, before the caller's own devices; replaces one of the same id.
  void add_resolvable_peer(proto::cloud::MeshNodeSummary node);

  // ---- releases and changelogs ----
  /// The body (JSON text, served as it is) of GET "/v1/releases/latest" for the product
  /// and platform of its query; without one the route answers 404 "no release".
  void set_release(std::string product, std::string platform, std::string body);
  /// The entries of GET "/v1/public/changelogs" for the product of its query, in order
  /// (`{"items":[...]}`; an unknown product has none).
  void set_changelogs(std::string product, std::vector<proto::cloud::PublicChangelogEntry> entries);

  // ---- the signalling socket ----
  /// Makes `relay` one of the cloud's relays (its certificate goes out in "registered";
  /// the first attached one serves relay sessions). It must outlive the cloud.
  void attach_relay(TestRelay& relay);
  /// The certificates of the attached relays, in order of attachment.
  std::vector<proto::cloud::OfficialRelayNodeCert> relay_certs() const;
  /// The network profile "registered" carries (none by default).
  void set_network_profile(std::optional<proto::records::DynamicNetworkProfile> profile);
  /// The root key endpoint directives are signed with (for the product's trust settings),
  /// and a directive signed with it.
  const std::string& endpoint_root_pubkey_hex() const;
  proto::cloud::SignedCloudEndpointDirective sign_endpoint_directive(std::string primary,
                                                                     std::vector<std::string> fallbacks,
                                                                     std::uint64_t issued_at_ms,
                                                                     std::uint64_t expires_at_ms) const;
  /// Sends `envelope` to the device's latest session; false when it has none.
  bool push_signal(const std::string& device_id, const proto::cloud::SignalEnvelope& envelope);
  /// The next signalling connection (each queued mode takes one, in order) misbehaves.
  void queue_signal_hostility(SignalHostility hostility);
  /// The device's latest session misbehaves from now on; false when it has none.
  bool make_signal_hostile(const std::string& device_id, SignalHostility hostility);
  /// Ends the device's latest session at once, without a Close frame, whatever it is doing
  /// (a silent one too); false when it has none.
  bool drop_signal(const std::string& device_id);
  /// Ends the oldest connection whose upgrade `NeverUpgrade` holds unanswered, waiting up to
  /// `limit` for one; false when none came.
  bool end_held_signal_upgrade(std::chrono::milliseconds limit);
  bool signal_connected(const std::string& device_id) const;
  SignalRecord signal_record(const std::string& device_id) const;
  /// Waits until `done` holds for the device's record; false when `limit` passes first.
  bool wait_for_signal(const std::string& device_id, const std::function<bool(const SignalRecord&)>& done,
                       std::chrono::milliseconds limit) const;

  // ---- scripts ----
  /// Queues `reply` for requests matching `route` ("POST /v1/auth/login", "GET /v1/auth/qr/*/status").
  void script(const std::string& route, ScriptedReply reply);
  void script(const std::string& route, const std::vector<ScriptedReply>& replies);
  /// Replies still queued for exactly this route text.
  std::size_t scripted_left(const std::string& route) const;
  void clear_scripts();

  // ---- the record ----
  std::vector<RecordedRequest> requests() const;
  /// The recorded requests matching `route` (the same patterns as scripts).
  std::vector<RecordedRequest> requests_to(const std::string& route) const;
  /// Waits until at least `count` requests are recorded; false when `limit` passes first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;
  void clear_record();
  /// Completed TLS handshakes, and accepted connections on the HTTPS and plain listeners.
  std::uint64_t tls_handshakes() const;
  std::uint64_t tls_connections() const;
  std::uint64_t plain_connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// Whether `route` ("METHOD /path", "*" matching a run without "/") matches a request's
/// method and raw path.
bool route_matches(std::string_view route, std::string_view method, std::string_view path);

}  // namespace tavo::test
