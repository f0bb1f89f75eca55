#pragma once
// The time limits that close a host connection whose controller has not been admitted, as
// one rule: for the connection's state at a moment, the first limit that will close it,
// when and why. The session's loop wakes at that moment and closes on what the rule names,
// so that its wake-up and its check cannot disagree (a wake-up that comes before the close
// would find nothing to do, and come again at once).
//
// A pure function of the state and the host's time bounds; nothing is locked or kept.

#include <chrono>
#include <optional>

namespace tavo::remote::server {

struct SessionTimings;

/// What the limits look at, as the session knows it at one moment.
struct PreAuthState {
  /// The connection's first data; none on a relay leg still waiting for its controller,
  /// which no limit bounds.
  std::optional<std::chrono::steady_clock::time_point> first_data;
  bool authenticated = false;
  bool handshake_done = false;  // the E2EE init was accepted
  /// A pending authentication, a credential or manual approval: the long window applies.
  bool way_in = false;
  /// The deadline of the pending authentication (the host user's decision, a PIN entry).
  std::optional<std::chrono::steady_clock::time_point> approval_deadline;
};

enum class SessionLimitKind {
  e2ee_handshake,  // no E2EE init within its bound of the first data
  pre_auth,        // not admitted within the window of the first data
  approval,        // the pending authentication's deadline
};

struct SessionLimit {
  std::chrono::steady_clock::time_point at;  // the first moment at which it closes
  SessionLimitKind kind;
};

/// The limit that closes the connection first in `state`; none when nothing bounds it (an
/// admitted controller without a pending authentication, a relay leg before its first
/// bytes). "More than the bound after the first data" closes at the first clock tick past
/// the bound; an approval closes at its deadline.
std::optional<SessionLimit> first_session_limit(const PreAuthState& state, const SessionTimings& timings);

}  // namespace tavo::remote::server
