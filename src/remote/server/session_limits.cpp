#include "remote/server/session_limits.hpp"

#include "remote/server/host_options.hpp"

namespace tavo::remote::server {

std::optional<SessionLimit> first_session_limit(const PreAuthState& state, const SessionTimings& timings) {
  using Clock = std::chrono::steady_clock;
  std::optional<SessionLimit> first;
  // Earlier wins; of two at one moment, the one named first.
  auto consider = [&](Clock::time_point at, SessionLimitKind kind) {
    if (!first || at < first->at) first = SessionLimit{at, kind};
  };
  // "More than `bound` has passed": the first tick after it.
  auto past = [&](std::chrono::milliseconds bound) { return *state.first_data + bound + Clock::duration(1); };
  if (!state.authenticated && state.first_data) {
    if (!state.handshake_done) consider(past(timings.e2ee_handshake), SessionLimitKind::e2ee_handshake);
    consider(past(state.way_in ? timings.pre_auth : timings.pre_auth_no_method), SessionLimitKind::pre_auth);
  }
  if (state.approval_deadline) consider(*state.approval_deadline, SessionLimitKind::approval);
  return first;
}

}  // namespace tavo::remote::server
