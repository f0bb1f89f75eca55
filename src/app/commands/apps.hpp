#pragma once
// The apps of a connected host's targets: listing them, starting one, and making the app
// of a launch link ready, connecting the link's host first when it has no live session.
//
// A launch link may come from any app or page, so it never dials by itself: links are only
// handed to the page (state/run_events.hpp), and the page's call of
// `ensure_remote_app_ready`, made once the user confirmed the link there, is the first
// step that reaches the network.

#include <memory>
#include <span>

#include "app/commands/async_body.hpp"
#include "app/state/views.hpp"
#include "base/result.hpp"
#include "proto/url/launch_uri.hpp"

namespace tavo::app {
class RemoteAppState;
}

namespace tavo::app::commands {

/// The session of the link's host, reused when live, else connected and registered
/// (replacing and closing one registered under the same host id); then the host is asked
/// to make the link's app ready (90 s) and the session's view is the answer.
///
/// The connect trusts nothing of the link but its host id, which is the host id the
/// session must prove (its pinned key applies): the address dialled is the link's when it
/// names a port, else the host's bookmark's; the bookmark's saved PIN goes only to the
/// bookmark's own address, and the account's lease to no address the link chose. Signed
/// in to a cloud, a host not reached that way is looked up in the account's node list (by
/// device id or display name) and reached by the smart connect, which dials only what the
/// cloud lists; the saved PIN then goes only to a node of the bookmark's own host id. A
/// host presenting another key than its bookmark holds is refused and its session closed.
/// Errors: the connect's, the host's, the smart connect's, "HOST_IDENTITY_MISMATCH: ...",
/// "list mesh nodes failed: ..." (signed in to a cloud), "host '{host}' is unreachable
/// directly and not found under your TaVo account mesh".
boost::asio::awaitable<Result<ConnectedHostView>> ensure_remote_app_ready_inner(
    std::shared_ptr<RemoteAppState> state, proto::url::RemoteAppLaunchUri launch);

/// `list_remote_apps`, `launch_remote_app`, `ensure_remote_app_ready`.
std::span<const AsyncBodyEntry> app_async_bodies();

}  // namespace tavo::app::commands
