#pragma once
// The state of one host connection that its parts share: the authentication steps, the
// request handling, the session loop and the media pump. Owned by the connection's task
// and touched on its strand only, except the queues and the shared clipboard text, which
// have their own locks. Only the session and its authentication steps change it whole (the
// attach step reads it); the request handling sees it through a RequestContext
// (request_handler.hpp), which cannot reach the authentication slots.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "remote/e2ee/handshake.hpp"
#include "remote/server/admission.hpp"
#include "remote/server/backend.hpp"
#include "remote/server/brute_force_guard.hpp"
#include "remote/server/host_options.hpp"
#include "remote/server/outbound.hpp"
#include "remote/server/request_state.hpp"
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

  // What the requests keep, one piece per family of operations.
  StreamSlots stream;
  ClipboardSync clipboard;
  TerminalAccess terminal;
  SessionTransfers transfers;

  std::shared_ptr<ControlQueue> control;
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<PtyEventQueue> pty_events;
};

}  // namespace tavo::remote::server
