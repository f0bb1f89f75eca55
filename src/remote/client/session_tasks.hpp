#pragma once
// Inside the client session: what a connect hands to finalisation, and the tasks that run
// a session. Not for other modules.
//
// Who owns what while a session runs:
// - the connection (socket, ciphers, the keep-alive clock, the read deadline) belongs to
//   the session's tasks and lives on its strand: the reader, the writer, the media lanes
//   and the keyframe watchdog all run there, and what they share between them is
//   ConnectionState, which nothing else can reach;
// - what they share with the rest of the program goes through SessionCore
//   (session_core.hpp), whose every part is safe from any thread;
// - everything else they need they ask of the session record like any user does.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/strand_check.hpp"
#include "proto/messages/event.hpp"
#include "proto/records/relay_transport_caps.hpp"
#include "remote/client/controller_context.hpp"
#include "remote/client/session_core.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/e2ee/handshake.hpp"
#include "remote/e2ee/media_lane.hpp"
#include "remote/ws/connection.hpp"

namespace tavo::remote::udp_stream {
class SharedClientUdpTransport;
}

namespace tavo::remote::client::detail {

/// An open, sealed connection after the host's first answer, with everything the rest of
/// the connect needs. Lives on its strand.
struct HandshakeState {
  std::shared_ptr<ControllerContext> controller;  // never null
  asio::any_io_executor strand;
  std::shared_ptr<ws::WsConnection> conn;
  std::optional<e2ee::E2eeSessionKeys> keys;  // c2h and h2c have each been used once
  std::string address;
  std::string attempt_id;
  std::optional<std::string> expected_host_id;  // trimmed, not blank
  bool via_relay = false;
  std::uint8_t relay_kind = 0;
  std::optional<proto::records::RelayTransportCapabilities> relay_caps;
  std::uint32_t latency_ms = 0;
  ws::WsClientOptions ws;
  ClientTimings timings;
};

/// What the session record is built from.
struct SessionInit {
  HandshakeState* hs = nullptr;
  const proto::messages::evt::Welcome* welcome = nullptr;
  proto::records::DynamicNetworkProfile profile;  // the session's own
};

/// Checks the host's first event after hello and turns the connection into a session.
/// Errors: the event's message (an `error`), "unexpected handshake message: {}", the
/// host-id and host-key refusals.
Result<TrpRemoteClient::Ptr> finalize_connected_session(std::unique_ptr<HandshakeState> hs,
                                                        proto::messages::TrpRpcMessage event);

/// What the session's tasks keep between them about the connection. Touched on the
/// session's strand only; debug and sanitizer builds stop the program when it is not.
class ConnectionState {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ConnectionState(asio::any_io_executor strand);

  /// Something arrived from the host (a frame, or bytes of one).
  void mark_received();
  /// How long nothing has arrived (since the session started, at first).
  Clock::duration since_received() const;
  /// Stops the program (checked builds) when the caller is off the session's strand. The
  /// tasks that share the connection call it after every wait.
  void check_strand() const;

 private:
  StrandCheck strand_check_;
  Clock::time_point last_received_;
};

/// What a session's tasks run with. `session` keeps the record alive while they run, and
/// serves them through its public functions as it serves everyone; `core` holds what only
/// they and the record share; `connection` is theirs alone.
struct SessionRun {
  SessionRun(TrpRemoteClient::Ptr session, std::shared_ptr<SessionCore> core, asio::any_io_executor strand,
             ClientTimings timings, std::shared_ptr<ControllerContext> controller);
  const TrpRemoteClient::Ptr session;
  const std::shared_ptr<SessionCore> core;
  const asio::any_io_executor strand;
  const ClientTimings timings;
  const std::shared_ptr<ControllerContext> controller;  // never null
  ConnectionState connection;  // the strand's
};
using SessionRunPtr = std::shared_ptr<SessionRun>;

/// Builds the session record and what its tasks will run with; starts nothing.
SessionRunPtr build_session(SessionInit& init);

/// The writer, `lanes` media lanes (dialled with `ws`) and the reader, on the strand.
void start_session_tasks(const SessionRunPtr& run, std::shared_ptr<ws::WsConnection> conn,
                         e2ee::E2eeSessionKeys keys, unsigned lanes, const ws::WsClientOptions& ws);
/// Sets the UDP fast path up when the welcome offers one (in the background) and, once it
/// exists, installs it and starts its tasks and the keyframe watchdog. `transport`: the
/// socket of a session over the reliable UDP stream (or null).
void start_fast_path(const SessionRunPtr& run, const proto::messages::evt::Welcome& welcome,
                     std::string address, bool via_relay,
                     std::shared_ptr<udp_stream::SharedClientUdpTransport> transport);

/// The rule of a keyframe watchdog, one tick at a time.
struct KeyframeWatch {
  std::optional<std::string> remembered;
  std::uint8_t requests = 0;
  /// Whether this tick asks for a keyframe.
  bool tick(const std::optional<std::string>& subscribed, bool udp_active, bool has_video);
};

/// Asks for keyframes every `tick` while the subscribed stream shows no video; runs on
/// `strand` until the session ends, using only the session's public functions.
void start_keyframe_watchdog(const TrpRemoteClient::Ptr& session, asio::any_io_executor strand,
                             std::chrono::milliseconds tick);

/// Sends the closing Close frame of a local end, its write bounded by `limit` (the
/// connection's write time-out becomes that: nothing is written after a Close).
asio::awaitable<void> close_within(ws::WsConnection& conn, std::chrono::milliseconds limit,
                                   const asio::any_io_executor& strand);

asio::awaitable<void> writer(SessionRunPtr run, std::shared_ptr<ws::WsConnection> conn,
                             e2ee::TrpE2eeHalfCipher seal);
asio::awaitable<void> reader(SessionRunPtr run, std::shared_ptr<ws::WsConnection> conn,
                             e2ee::TrpE2eeHalfCipher open);
asio::awaitable<void> media_lane(SessionRunPtr run, std::string url, e2ee::MediaLaneCiphers lane,
                                 ws::WsClientOptions ws);

/// One sealed record's plaintext from the host, dispatched; false when it ends the
/// session (a kick). Touches no connection state, so it may run off the strand (the
/// fuzzer calls it directly).
bool dispatch_record(SessionRun& run, std::uint8_t kind, std::span<const std::uint8_t> plain);

}  // namespace tavo::remote::client::detail
