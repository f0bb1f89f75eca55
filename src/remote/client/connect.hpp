#pragma once
// The controller's road from an address to a session: dial the WebSocket on "/trp", run
// the end-to-end handshake (there is no plaintext fallback), bind the typed PIN or token
// and any cached reconnect ticket to the fresh transcript, sign the transcript with the
// controller identity, send `hello`, and read the host's first answer:
//   welcome       -> the session is finished at once (Connected);
//   auth_pending  -> the open connection waits for a PIN, a token or approval (Pending),
//                    carried to its end by PendingTrpHandshake::await_welcome;
//   error         -> the attempt fails with the host's reason.
// The entry points are TrpRemoteClient::connect_* (session.hpp). A caller that abandons a
// connect abandons everything it owns; nothing stays registered.
//
// The PIN's channel binding goes out in `hello`, before the host has proved its identity
// (its signature over the transcript comes with the welcome): the protocol's order, which
// hosts expect. An active man in the middle who terminates the handshake itself thus
// receives a proof against which it can test PIN guesses offline; a pinned host makes the
// connect fail afterwards, but the proof has already left.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "remote/client/trp_remote_client.hpp"

namespace tavo::remote::client {

namespace detail {
struct HandshakeState;
}

/// An open sealed connection whose host answered `auth_pending`. Dropping it closes the
/// connection (without a Close frame).
class PendingTrpHandshake {
 public:
  PendingTrpHandshake(std::unique_ptr<detail::HandshakeState> state,
                      proto::messages::evt::AuthPending event);
  ~PendingTrpHandshake();
  PendingTrpHandshake(PendingTrpHandshake&&) noexcept;
  PendingTrpHandshake& operator=(PendingTrpHandshake&&) noexcept;

  const std::string& attempt_id() const;
  const std::string& host_id() const { return event_.host_id; }
  const std::string& host_name() const { return event_.host_name; }
  const std::string& request_id() const { return event_.request_id; }
  std::uint16_t timeout_secs() const { return event_.timeout_secs; }
  bool credential_accepted() const { return event_.credential_accepted; }
  bool manual_approval_active() const { return event_.manual_approval_active; }
  std::uint32_t handshake_rtt_ms() const;

  /// Waits for the host's decision while the user may submit a PIN or token
  /// (submit_pending_auth) or cancel (PendingAuthRegistry::cancel) through the request's
  /// controller context; consumes the handshake.
  /// Outcome texts: "pin_or_token_required: 请输入被控端安全码或连接密码" (nobody can
  /// answer), "connection_cancelled: 已取消远控连接验证", "manual_rejected: 等待被控端授权超时
  /// （30秒）", "远控连接在等待授权期间已关闭", "被控端已关闭验证连接", "rejected unencrypted
  /// text frame on E2EE session", the host's refusal, "unexpected auth message: {}",
  /// "发送验证凭据失败: {}", frame, decryption and reading errors, and finalisation's.
  static asio::awaitable<Result<TrpRemoteClient::Ptr>> await_welcome(
      std::unique_ptr<PendingTrpHandshake> pending);

 private:
  static asio::awaitable<Result<TrpRemoteClient::Ptr>> wait_on_strand(
      std::unique_ptr<PendingTrpHandshake> pending);

  std::unique_ptr<detail::HandshakeState> state_;
  proto::messages::evt::AuthPending event_;
};

/// The outcome of a connect's first answer when it is not an error.
class TrpProbeStage {
 public:
  explicit TrpProbeStage(TrpRemoteClient::Ptr connected) : stage_(std::move(connected)) {}
  explicit TrpProbeStage(std::unique_ptr<PendingTrpHandshake> pending)
      : stage_(std::move(pending)) {}

  bool is_connected() const { return stage_.index() == 0; }
  /// The host id the host stated, and the handshake's round trip.
  const std::string& host_id() const;
  std::uint32_t handshake_rtt_ms() const;

  /// Connected: the client; Pending: the wait for the host's decision.
  static asio::awaitable<Result<TrpRemoteClient::Ptr>> finish(TrpProbeStage stage);
  /// Ends a stage the caller will not use: a connected client is disconnected, a pending
  /// handshake dropped (its connection closes).
  static void abort(TrpProbeStage stage);

 private:
  std::variant<TrpRemoteClient::Ptr, std::unique_ptr<PendingTrpHandshake>> stage_;
};

/// The bound of the wait for the host's handshake reply: relays 15 s; loopback, private
/// IPv4 and ::1 addresses 4 s; everything else (host names, public and IPv6 LAN addresses)
/// 8 s. Scheme prefixes and a path are removed first.
std::chrono::milliseconds e2ee_reply_bound(std::string_view address, bool via_relay,
                                           const ClientTimings& timings);

}  // namespace tavo::remote::client
