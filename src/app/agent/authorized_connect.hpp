#pragma once
// One agent connect: which way a host the agent names is reached, with which credential,
// and how the new session joins the application.
//
// The ways, in order: the address a bookmark or lease saved for it; signed in, the
// account's directory (the cloud's list, else the lease's node, else the cached list);
// signed out, the lease's node; the private node's directory, else its room for a
// nine-digit code; last, the name itself as an address, only when a one-time PIN was
// handed for exactly that name (a name that is no address is refused as the page refuses
// it). Bookmarks, leases and directory entries are matched as the page's connects match
// them: an address as an address, a peer code as the page's peer-code connect reads one
// (a code several devices have is refused). Once a way beyond the saved address is
// chosen its failure is the attempt's. Every connect names the host id it expects where
// one is known, runs under an "mcp-nowait-" attempt id and calls itself "<device name>
// (MCP)"; the session must then present the key a bookmark or lease pinned, and fits only
// while fewer than eight sessions live. Failures that condemn the remembered credentials
// retire the host's leases.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/agent/backend_host.hpp"
#include "remote/mcp_core/error.hpp"

namespace tavo::app::agent {

/// Whether a failed connect condemns the remembered credentials of its host: an
/// authentication or identity code, or such a word (or "kicked") in the message.
bool condemns_credentials(const remote::mcp_core::McpStructuredError& error);

/// The client stored under exactly `host_id` while it is connected; a disconnected one
/// stays stored (the housekeeping reports it).
remote::mcp_core::McpClient connected_client(RemoteAppState& state, std::string_view host_id);

/// The session an agent connect answers with: a live one found (perhaps the human's) or
/// one it `opened`.
struct AuthorizedSession {
  remote::mcp_core::McpClient client;
  bool opened = false;
};

/// The connect of `host_ref` (trimmed) over `state`, after its live session was looked
/// for: the connect lock of the host, the session limit, the credential and the ways
/// above. The credential is wiped when it ends. It never waits for a person: when the
/// host asks its user to approve the connect, it answers APPROVAL_PENDING (retryable) at
/// once and the attempt goes on by itself (app/state/agent_connects.hpp); until the user
/// decided, every connect of that host answers so without dialling, and the next one
/// after finds the session or hears how the wait ended. A host that asks for a credential
/// none is stored for answers CREDENTIAL_REQUIRED, one that refuses the PIN AUTH_FAILED,
/// an approval refused or run out APPROVAL_REFUSED, each with the host's own words in
/// the details' "host_message"; a name that is neither a known device nor an address,
/// the address reader's refusal under its own code (ADDRESS_...).
boost::asio::awaitable<remote::mcp_core::McpResult<AuthorizedSession>> connect_authorized_host(
    std::shared_ptr<RemoteAppState> state, std::string host_ref, const AppMcpHostOptions& options);

}  // namespace tavo::app::agent
