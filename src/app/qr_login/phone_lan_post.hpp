#pragma once
// The phone's side of the desktop's LAN sign-in listener: which addresses of a code it
// will talk to, and one small JSON POST over plain HTTP/1.1 whose first reply line says
// whether the desktop took it.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tavo::app {

/// At most this many of a code's LAN addresses are tried.
inline constexpr std::size_t kMaxQrLanTargets = 3;

/// Whether `address` is one the phone posts to: "a.b.c.d:port" or "[v6]:port", an IP
/// literal (never a name) in a loopback, private or link-local range, port 1024..65535.
bool is_lan_qr_target(std::string_view address);

/// The addresses that pass is_lan_qr_target, in order, at most kMaxQrLanTargets.
std::vector<std::string> lan_qr_targets(const std::vector<std::string>& lan_addrs);

/// POSTs `json_body` to `path` at `address` ("Connection: close", no TLS), reads the reply
/// once (at most 256 bytes) and is true when its first line holds " 200 " or " 204 ".
/// False for an address is_lan_qr_target refuses, any connect, write or read failure, and
/// when `limit` passes first.
boost::asio::awaitable<bool> post_lan_json(std::string address, std::string path, std::string json_body,
                                           std::chrono::milliseconds limit);

}  // namespace tavo::app
