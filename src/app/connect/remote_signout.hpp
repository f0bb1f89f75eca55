#pragma once
// Signing a desktop of the account out from this phone: through the open session to it,
// through its LAN addresses, and through the cloud. A LAN address answers for whatever
// device listens there, so each connect names the desktop it expects; no road hands the
// account's access token to a host.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tavo::app {
class RemoteAppState;
}

namespace tavo::app::connect {

inline constexpr std::string_view kSignOutSelfRefused = "本机请直接使用账号卡片中的退出按钮";
inline constexpr std::string_view kSignOutUnreachable =
    "无法触达目标电脑执行退出账号（请确保目标电脑在线或处于同一局域网）";

/// Signs `target` out: its live session stored under exactly that id (then closed and
/// taken out), else each of `lan_addrs` in turn (1.2 s each, blank ones and port 0
/// skipped; failures not told), and the cloud as well whenever signed in. Errors:
/// kSignOutSelfRefused for this device, the first failure that was told, else
/// kSignOutUnreachable.
boost::asio::awaitable<Result<void>> remote_sign_out_desktop_device_inner(RemoteAppState& state, std::string target,
                                                                         std::vector<std::string> lan_addrs);

}  // namespace tavo::app::connect
