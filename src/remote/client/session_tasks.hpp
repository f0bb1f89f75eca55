#pragma once
// Inside the client session: what a connect hands to finalisation, and the tasks that run
// a session. Not for other modules.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proto/messages/event.hpp"
#include "proto/records/relay_transport_caps.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/e2ee/handshake.hpp"
#include "remote/e2ee/media_lane.hpp"
#include "remote/ws/connection.hpp"

namespace tavo::remote::client::detail {

/// An open, sealed connection after the host's first answer, with everything the rest of
/// the connect needs. Lives on its strand.
struct HandshakeState {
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

/// The rule of a keyframe watchdog, one tick at a time.
struct KeyframeWatch {
  std::optional<std::string> remembered;
  std::uint8_t requests = 0;
  /// Whether this tick asks for a keyframe.
  bool tick(const std::optional<std::string>& subscribed, bool udp_active, bool has_video);
};

class SessionTasks {
 public:
  static TrpRemoteClient::Ptr build(SessionInit& init);
  /// The writer, `lanes` media lanes (dialled with `ws`) and the reader.
  static void start(const TrpRemoteClient::Ptr& s, std::shared_ptr<ws::WsConnection> conn,
                    e2ee::E2eeSessionKeys keys, unsigned lanes, const ws::WsClientOptions& ws);
  static void start_keyframe_watchdog(const TrpRemoteClient::Ptr& s);

  static asio::awaitable<void> writer(TrpRemoteClient::Ptr s, std::shared_ptr<ws::WsConnection> conn,
                                      e2ee::TrpE2eeHalfCipher seal);
  static asio::awaitable<void> reader(TrpRemoteClient::Ptr s, std::shared_ptr<ws::WsConnection> conn,
                                      e2ee::TrpE2eeHalfCipher open);
  static asio::awaitable<void> media_lane(TrpRemoteClient::Ptr s, std::string url,
                                          e2ee::MediaLaneCiphers lane, ws::WsClientOptions ws);
  static asio::awaitable<void> keyframe_watchdog(TrpRemoteClient::Ptr s);

  /// One sealed record's plaintext from the host, dispatched; false when it ends the
  /// session (a kick).
  static bool dispatch_record(TrpRemoteClient& s, std::uint8_t kind, std::span<const std::uint8_t> plain);
  static bool dispatch_event(TrpRemoteClient& s, std::string_view text);
  static void dispatch_packet(TrpRemoteClient& s, std::span<const std::uint8_t> packet);
  /// Milliseconds since the session started, stored as "last received".
  static void mark_received(TrpRemoteClient& s);
  /// The reader's ending: every session-wide step, then a Close queued when asked.
  static void end_from_reader(TrpRemoteClient& s, bool queue_close);
};

}  // namespace tavo::remote::client::detail
