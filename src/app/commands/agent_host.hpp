#pragma once
// This device as a host, as the host-guard and settings screens drive it: the status,
// the emergency stop, dropping the controllers, resuming hosting, the security and
// hosting settings, and the answer to a controller waiting for approval. Every command
// answers with the host's fresh status record; every change is on disk in
// "host_security.json" and announced with "agent-host-guard-updated" before it answers,
// and a change the disk refuses is answered with the reason and not made.
// The steps that span the host, the account and the cloud are here as functions of their
// own, because start-up restores hosting with the same steps.

#include <span>
#include <string_view>

#include "app/agent_host/host_status.hpp"
#include "app/commands/async_body.hpp"
#include "base/result.hpp"

namespace tavo::app {
class AccountStore;
class LocalAgentHostBackend;
class RemoteAppState;
}

namespace tavo::app::commands {

/// The page's host-guard and host-settings commands.
std::span<const AsyncBodyEntry> agent_host_async_bodies();

/// Turns hosting on: refused while screen recording does not run, and when no controller
/// could ever be admitted (no account binding, PIN, dynamic token, standby configuration,
/// and the host paused); otherwise the listener runs on 17582 (or the next free port),
/// hosting is remembered when the user wants that, and the cloud is told.
Result<AgentHostStatusView> resume_agent_hosting_inner(AccountStore& account, LocalAgentHostBackend& host);

/// The emergency stop: the mesh agent and the standby worker end, hosting is no longer
/// remembered, every controller is cut and the host paused with `reason`. The stop always
/// happens; the error says that hosting could not be forgotten on disk.
Result<AgentHostStatusView> stop_all_agent_sessions_inner(AccountStore& account, LocalAgentHostBackend& host,
                                                          std::string_view reason);

/// Drops every controller with `reason` but keeps hosting: a host that was not paused
/// listens again afterwards.
AgentHostStatusView disconnect_active_agent_sessions_inner(LocalAgentHostBackend& host, std::string_view reason);


/// Start-up's restore: resumes hosting when it is remembered and the host does not serve
/// already; every failure is dropped.
void try_auto_restore_agent_hosting(RemoteAppState& state);

}  // namespace tavo::app::commands
