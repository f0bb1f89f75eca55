#pragma once
// The state of one host connection that its parts share: the authentication steps, the
// request handling (which may rewrite the slots marked so), the session loop and the
// media pump. Owned by the connection's task and touched on its strand only, except the
// queues and the shared clipboard text, which have their own locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proto/records/enums.hpp"
#include "remote/e2ee/handshake.hpp"
#include "remote/server/admission.hpp"
#include "remote/server/backend.hpp"
#include "remote/server/brute_force_guard.hpp"
#include "remote/server/host_options.hpp"
#include "remote/server/outbound.hpp"
#include "remote/server/terminal_link.hpp"

namespace tavo::remote::server {

inline constexpr auto kApprovalTimeoutSecs = 30;

/// An authentication that waits for the host user's decision or for a PIN proof. Dropping
/// it withdraws an approval request that is still open (at most once in all).
class PendingHandshakeAuth {
 public:
  PendingHandshakeAuth() = default;
  PendingHandshakeAuth(PendingHandshakeAuth&&) noexcept = default;
  PendingHandshakeAuth& operator=(PendingHandshakeAuth&& o) noexcept {
    if (this != &o) {
      cancel_now();
      backend = std::move(o.backend);
      approval_id = std::move(o.approval_id);
      decision = std::move(o.decision);
      approval_permit = std::move(o.approval_permit);
      request_id = std::move(o.request_id);
      client_id = std::move(o.client_id);
      client_name = std::move(o.client_name);
      client_platform = std::move(o.client_platform);
      lease_account_id = std::move(o.lease_account_id);
      controller_key = std::move(o.controller_key);
      trust = o.trust;
      deadline = o.deadline;
      cancelled = std::exchange(o.cancelled, true);
    }
    return *this;
  }
  ~PendingHandshakeAuth() { cancel_now(); }

  /// Withdraws the approval request if it is still open; later calls do nothing.
  void cancel_now() {
    if (cancelled) return;
    cancelled = true;
    approval_permit.release();
    if (backend && !approval_id.empty()) backend->cancel_manual_approval(approval_id);
  }
  /// The decision arrived: nothing to withdraw any more.
  void mark_resolved() {
    cancelled = true;
    approval_permit.release();
  }

  SharedBackend backend;
  std::string approval_id;  // empty when no approval was enqueued
  std::optional<OneShot<ApprovalDecision>::Receiver> decision;
  SourceLimiter::Permit approval_permit;
  std::string request_id;
  std::string client_id;
  std::string client_name;
  std::string client_platform;
  std::optional<std::string> lease_account_id;
  std::optional<std::string> controller_key;
  bool trust = true;
  SteadyTime deadline{};
  bool cancelled = false;
};

/// The last clipboard text sent, shared with the clipboard watcher (suppresses echoes).
struct SharedClipboardText {
  std::mutex mu;
  std::string text;
};

/// The session's uploads, downloads and loopback tunnels (kept by the request handling).
struct SessionRequestState;

/// The session's TCP tunnel table (kept by the request handling).
class SessionTcpTunnels {
 public:
  virtual ~SessionTcpTunnels() = default;
  virtual void handle_inbound_data(std::uint32_t stream_id, std::span<const std::uint8_t> bytes,
                                   const std::shared_ptr<ControlQueue>& control) = 0;
  virtual void handle_inbound_ack(std::uint32_t stream_id, std::uint32_t credit) = 0;
  virtual void handle_inbound_close(std::uint32_t stream_id, std::uint8_t flags) = 0;
  /// The session ended: every tunnel is closed.
  virtual void close_all() = 0;
};

/// A stream quality change asked for by the controller, applied by the media pump.
struct StreamQualityRequest {
  proto::records::StreamQualityPreset preset{};
  std::optional<std::uint32_t> max_height_px;
  std::optional<std::uint32_t> bitrate_kbps;
  std::optional<bool> dynamic_fps;
  friend bool operator==(const StreamQualityRequest&, const StreamQualityRequest&) = default;
};

/// Stream slots that the stream requests set and the media pump follows.
struct StreamSlots {
  std::optional<std::string> target;         // subscribed stream target
  std::optional<std::string> default_input;  // input target without a subscription
  std::uint32_t requested_fps = 60;
  bool prefer_h264 = false;
  bool prefer_hevc = false;
  std::uint32_t stream_counter = 0;
  /// The controller's last quality choice, if any.
  std::optional<StreamQualityRequest> quality;
  /// Any request that changes the above sets this; the loop restarts the pump.
  bool restart_requested = false;
};

struct HostSessionState {
  std::string session_id;
  SharedBackend backend;
  std::shared_ptr<AuthBruteForceGuard> guard;
  std::shared_ptr<const HostServerOptions> options;
  std::shared_ptr<AdmissionControl> admission;
  std::shared_ptr<Waker> waker;

  // The link.
  PeerAddress peer_ip;
  bool relayed = false;
  bool self_hosted_relay = false;  // a relay leg without relay context
  bool lan_peer = false;

  // End-to-end encryption.
  std::optional<e2ee::TranscriptId> transcript_id;

  // Authentication (slots).
  bool authenticated = false;
  std::optional<std::string> controller_key;
  std::optional<std::string> account_user_id;
  std::string client_name;
  std::string client_platform;
  std::uint8_t auth_failures = 0;
  std::optional<PendingHandshakeAuth> pending_auth;

  // Requests and pushes.
  StreamSlots stream;
  bool auto_clipboard = false;
  std::shared_ptr<SharedClipboardText> last_clipboard = std::make_shared<SharedClipboardText>();
  bool lock_verified = false;
  std::uint8_t lock_verify_attempts = 0;
  std::uint16_t next_term_num = 1;

  std::shared_ptr<ControlQueue> control;
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<PtyEventQueue> pty_events;

  std::unique_ptr<SessionTcpTunnels> tcp_tunnels;
  std::shared_ptr<SessionRequestState> requests;
  /// Run once when the session ends (uploads in flight, temporary download copies).
  std::vector<std::function<void()>> end_hooks;
};

}  // namespace tavo::remote::server
