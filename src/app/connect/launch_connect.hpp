#pragma once
// The session a launch link needs: its host's live one, else one connected for it. A launch
// link may come from any app or page, so this runs only once the user confirmed the link
// on the page (state/run_events.hpp).
//
// The connect trusts nothing of the link but its host id, which is the host id the session
// must prove (its pinned key applies). The address dialled is the link's, read as any typed
// one, else the host's bookmark's, else the link's host read as an address; it is the one
// address connect of connect.hpp, so a host that asks for a PIN or its user's approval
// asks through the page's prompt at once, for this one attempt. The bookmark's saved PIN
// goes only to the bookmark's own address (written in any form), and the account's lease
// to no address a link chose. Signed in to a cloud, a host not reached that way is looked
// up in the account's node list (by device id or display name) and reached by the smart
// connect, which dials only what the cloud lists; the saved PIN then goes only to a node
// of the bookmark's own host id. A link's host is never echoed unless it shows as itself.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "proto/url/launch_uri.hpp"

namespace tavo::app {
class RemoteAppState;
}
namespace tavo::remote::client {
class TrpRemoteClient;
}

namespace tavo::app::connect {

/// The live session of the link's host, else a new one under the host's connect lock,
/// adopted (replacing and closing one stored under the same host id). A host presenting
/// another key than its bookmark holds is refused and its session closed. Errors: the
/// connect's, the address reader's (host_address.hpp) for a link's address, or for its
/// host when the link names no address and none is saved (signed out), the smart
/// connect's, "HOST_IDENTITY_MISMATCH: ...", "list mesh nodes failed: ..." (signed in to a
/// cloud), "LAUNCH_HOST_AMBIGUOUS: ...", "host '{host}' is unreachable directly and not
/// found under your TaVo account mesh".
boost::asio::awaitable<Result<std::shared_ptr<remote::client::TrpRemoteClient>>> launch_session(
    RemoteAppState& state, const proto::url::RemoteAppLaunchUri& launch);

}  // namespace tavo::app::connect
