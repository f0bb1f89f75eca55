#pragma once
// Who may open the loopback frame socket: the Host header must name this server on the
// loopback (no other name, no other port: a rebound DNS name never passes), and the
// Origin must be one of the front-end's own local origins (or absent). The ticket is
// checked after these.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavo::remote::frame_ws {

/// "127.0.0.1" or "localhost", either bare or with exactly `port` (any port 1..65535 when
/// `port` is 0); ASCII case and surrounding blanks are ignored.
bool is_valid_loopback_host_header(std::optional<std::string_view> value, std::uint16_t port);

/// Absent or blank: true. Otherwise (ASCII case ignored) the front-end's local origins:
/// the shell's "tavo://localhost", "http://tavo.localhost" and "https://tavo.localhost";
/// the application's "app://tavo.localhost" and "https://tavo.localhost";
/// "resource://rawfile" and what lies under it; "arkweb://localhost"; and
/// "http://127.0.0.1" or "http://localhost", bare, with "/", or with a port 1..65535 and
/// at most one "/". Everything else, "null" included, is refused.
bool is_trusted_local_origin(std::optional<std::string_view> value);

}  // namespace tavo::remote::frame_ws
