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
#include <string_view>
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

/// An approval request open at the host user's, with the permit it holds: withdrawn when
/// dropped (at most once), handed on whole when moved.
class OpenApproval {
 public:
  OpenApproval() = default;
  OpenApproval(std::shared_ptr<SecurityService> security, std::string approval_id, SourceLimiter::Permit permit)
      : open_(Open{std::move(security), std::move(approval_id), std::move(permit)}) {}
  OpenApproval(OpenApproval&& o) noexcept : open_(std::exchange(o.open_, std::nullopt)) {}
  OpenApproval& operator=(OpenApproval&& o) noexcept {
    if (this != &o) {
      withdraw();
      open_ = std::exchange(o.open_, std::nullopt);
    }
    return *this;
  }
  ~OpenApproval() { withdraw(); }

  /// The request's id; empty when none is open.
  std::string_view id() const { return open_ ? std::string_view(open_->approval_id) : std::string_view(); }
  /// Withdraws the request if it is still open; later calls do nothing.
  void withdraw() {
    if (!open_) return;
    Open o = std::move(*open_);
    open_.reset();
    o.permit.release();
    if (o.security && !o.approval_id.empty()) o.security->cancel_manual_approval(o.approval_id);
  }
  /// The decision arrived: nothing to withdraw any more.
  void settle() { open_.reset(); }

 private:
  struct Open {
    std::shared_ptr<SecurityService> security;
    std::string approval_id;
    SourceLimiter::Permit permit;
  };
  std::optional<Open> open_;  // moved as one: nothing of it stays behind in a moved-from value
};

/// An authentication that waits for the host user's decision or for a PIN proof. Dropping
/// it withdraws an approval request that is still open (at most once in all). Moves are
/// the members' own, so every field goes along.
struct PendingHandshakeAuth {
  /// Withdraws the approval request if it is still open; later calls do nothing.
  void cancel_now() { approval.withdraw(); }
  /// The decision arrived: nothing to withdraw any more.
  void mark_resolved() { approval.settle(); }

  OpenApproval approval;  // none when no approval was enqueued
  std::optional<OneShot<ApprovalDecision>::Receiver> decision;
  std::string request_id;
  std::string client_id;
  std::string client_name;
  std::string client_platform;
  std::optional<std::string> lease_account_id;
  std::optional<std::string> controller_key;
  bool trust = true;
  SteadyTime deadline{};
};

struct HostSessionState {
  std::string session_id;
  HostServices services;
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
