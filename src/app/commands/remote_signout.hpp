#pragma once
// Signing a desktop of the account out from this phone: through the open session to it,
// through its LAN addresses, and through the cloud.

#include <span>
#include <string_view>

#include "app/commands/async_body.hpp"

namespace tavo::app::commands {

inline constexpr std::string_view kSignOutSelfRefused = "本机请直接使用账号卡片中的退出按钮";
inline constexpr std::string_view kSignOutUnreachable =
    "无法触达目标电脑执行退出账号（请确保目标电脑在线或处于同一局域网）";

/// remote_sign_out_desktop_device.
std::span<const AsyncBodyEntry> remote_signout_async_bodies();

}  // namespace tavo::app::commands
