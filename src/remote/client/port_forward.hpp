#pragma once
// Local port forwarding: a listener on a loopback address of this device whose every
// accepted connection becomes a tunnel stream inside the session's end-to-end encrypted
// connection, to `remote_host`:`remote_port` as the host resolves it. At most 16 forwards
// per session and 64 streams over all of them. A forward ends when it is closed, when its
// lifetime passes, when accepting fails and when the session ends; its port is then free.
//
// Listeners are bound to loopback addresses only: any other local program can reach
// them, but nothing on the network can.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/result.hpp"
#include "base/utf8.hpp"
#include "remote/client/forward_info.hpp"
#include "remote/client/trp_remote_client.hpp"

namespace tavo::remote::client {

struct LocalForwardRequest {
  std::string bind_ip;            // a loopback address; blank means 127.0.0.1
  std::uint16_t local_port = 0;   // 0 lets the system choose
  std::string remote_host;        // as the host resolves it (trimmed)
  std::uint16_t remote_port = 0;  // 1 to 65535
  std::string target_id;          // blank: the first cached target, else "primary"
  std::optional<std::string> label;
  std::optional<std::uint64_t> ttl_secs;  // absent or 0: no lifetime
  bool mcp_origin = false;
  /// How long each accepted connection waits for the host to open its stream.
  std::uint64_t open_limit_secs = kTunnelOpenSecs;
};

/// Opens a forward and starts its accept loop on the caller's executor. Errors, checked in
/// this order: "SESSION_LOST: remote peer disconnected", "E2EE_REQUIRED: ...",
/// "INVALID_ARGUMENT: remote_host must be non-empty and remote_port must be in 1..=65535",
/// the bind address refusal, "SESSION_LIMIT: maximum concurrent local port forwards (16)
/// reached", "IO_ERROR: failed to bind local TCP forward listener {addr}: {error}".
asio::awaitable<Result<LocalPortForwardInfo>> open_local_port_forward_with_origin(TrpRemoteClient& client,
                                                                                 LocalForwardRequest request);

/// Every forward of the session, oldest first (then by id); does not prune.
std::vector<LocalPortForwardInfo> list_local_port_forwards(const TrpRemoteClient& client);

/// Closes the forward with this id (trimmed), or every forward when the id is absent or
/// blank; returns how many were closed. Each of their streams is aborted towards the host.
std::size_t close_local_port_forward(TrpRemoteClient& client, std::optional<std::string_view> tunnel_id);

/// Takes closed and expired forwards out of the table (closing their streams); returns
/// how many remain.
std::size_t prune_closed_or_expired_local_forwards(TrpRemoteClient& client, std::uint64_t now_ms);

/// Why a forward's bind address was refused.
struct BindIpRefusal {
  enum class Kind : std::uint8_t {
    control_character,  // `control` names the first
    not_an_address,
    not_loopback,
  };
  Kind kind;
  ControlCharacter control{};
};

/// The one reader of a forward's bind address, for this client's forwards and the agent's
/// tunnels alike: "", "localhost" (any case) and the loopback addresses 127.0.0.0/8 and
/// ::1, white space around them ignored, bracketed or not (::ffff:127.x.y.z becomes IPv4).
/// Brackets hold the address alone ("[]" and "[ ::1 ]" are refused), and an address with an
/// interface zone ("::1%lo", "fe80::1%eth0") is not an address to bind. A text holding a
/// control character anywhere (C0 with tab and line breaks, DEL, C1 with U+0085) is refused
/// before anything is trimmed: the address parser would stop at a NUL.
std::expected<boost::asio::ip::address, BindIpRefusal> read_loopback_bind_ip(std::string_view text);

/// read_loopback_bind_ip with this client's errors: "INVALID_ARGUMENT: local port forward
/// bind_ip holds the control character U+XXXX at byte N", else "INVALID_ARGUMENT: local
/// port forward bind_ip must be a loopback address (127.0.0.1 or ::1)".
Result<boost::asio::ip::address> parse_loopback_forward_bind_ip(std::string_view text);

}  // namespace tavo::remote::client
