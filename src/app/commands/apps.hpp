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

/// The session of the link's host (connect/launch_connect.hpp: its live one, else one
/// connected and registered for it), then the host asked to make the link's app ready
/// (90 s); the session's view is the answer. Errors: launch_session's, the host's.
boost::asio::awaitable<Result<ConnectedHostView>> ensure_remote_app_ready_inner(
    std::shared_ptr<RemoteAppState> state, proto::url::RemoteAppLaunchUri launch);

/// `list_remote_apps`, `launch_remote_app`, `ensure_remote_app_ready`.
std::span<const AsyncBodyEntry> app_async_bodies();

}  // namespace tavo::app::commands
