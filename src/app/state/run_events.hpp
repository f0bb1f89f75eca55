#pragma once
// Launch links and package files reaching the running program, and the front-end notice of
// a connect that waits for a PIN, a token or the host's approval. A link is only handed to
// the front-end (stored and announced); nothing connects before the user confirms it there.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/state/app_events.hpp"
#include "app/state/pending_hand_over.hpp"
#include "proto/url/launch_uri.hpp"
#include "remote/client/auth_notice.hpp"

namespace tavo::remote::client {
struct ControllerContext;
}

namespace tavo::app {

class AgentConnects;

inline constexpr std::string_view kLaunchUriEvent = "remote-launch-uri";
inline constexpr std::string_view kPackageOpenedEvent = "remote-package-opened";
inline constexpr std::string_view kAuthPendingEvent = "remote-auth-pending";
inline constexpr std::string_view kQrLoginUriEvent = "remote-qr-login-uri";

/// Hands a link to the front-end: it replaces the waiting link, then "remote-launch-uri"
/// is raised with it. No window of its own opens on this platform.
void spawn_standalone_remote_window(PendingHandOver& pending, AppEvents& events,
                                    const proto::url::RemoteAppLaunchUri& link);

/// Appends `path` to the waiting package paths and raises "remote-package-opened" with it.
void hand_over_package_path(PendingHandOver& pending, AppEvents& events, std::string path);

/// Replaces the waiting QR sign-in link with `link` (is_qr_login_link) and raises
/// "remote-qr-login-uri" with it as a JSON text. Nothing is scanned or confirmed.
void hand_over_qr_login_link(PendingHandOver& pending, AppEvents& events, std::string link);

/// The platform asked to open `urls`, in this order: launch links and QR sign-in links
/// are handed over; a "file" URL whose decoded path ends in ".apk"/".apks" (any case) is handed over as a
/// package path (not tested on disk); anything else is ignored.
void handle_opened_urls(PendingHandOver& pending, AppEvents& events,
                        std::span<const std::string> urls);

/// Drops a waiting connect attempt (attempt id, host id).
using CancelPendingAuth = std::function<void(std::string_view, std::string_view)>;

/// A connect waits for the user: raised as "remote-auth-pending", except for attempts of
/// the MCP host ("mcp-nowait-" ids), which cannot ask anyone: those are cancelled unless
/// the host's approval is running, which `agents` is told of at once, and never raised.
/// Without `events` (a state with no page) a connect is cancelled as one nobody can answer,
/// unless the host's approval is running.
void notify_auth_pending(AppEvents* events, const remote::client::AuthPendingNotice& notice,
                         const CancelPendingAuth& cancel, AgentConnects* agents = nullptr);

/// The notifier the client session calls, over `events` (none: no page); attempts are
/// cancelled through `cancel`, agent attempts told to `agents`.
std::function<void(const remote::client::AuthPendingNotice&)> make_auth_pending_notifier(
    std::shared_ptr<AppEvents> events, CancelPendingAuth cancel, std::shared_ptr<AgentConnects> agents = nullptr);

/// Cancels through the registry of waiting attempts of `controller`; nothing once the
/// context is gone (its notifier slot holds the notifier that holds this).
CancelPendingAuth cancel_through(std::weak_ptr<remote::client::ControllerContext> controller);

/// The pointer is never locked on this platform.
inline bool set_pointer_lock() { return false; }
inline bool is_pointer_locked() { return false; }
inline void restore_pointer_lock_unconditional() {}

}  // namespace tavo::app
