#pragma once
// What callers see of one local port forward: a snapshot of its identity, addresses and
// counters, and of what the host said of the connections it did not carry, written as a
// JSON object with keys in declared order ("label", "expires_at_ms" and "last_error" left
// out when absent) and read back by the one record reader.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/fields.hpp"

namespace tavo::remote::client {

struct LocalPortForwardInfo {
  std::string tunnel_id;
  std::string host_id;
  std::string target_id;
  std::string local_addr;  // "127.0.0.1:50123" or "[::1]:50123"
  std::uint16_t local_port = 0;
  std::string remote_host;
  std::uint16_t remote_port = 0;
  std::optional<std::string> label;
  std::uint64_t active_streams = 0;
  std::uint64_t total_connections = 0;
  std::uint64_t bytes_tx = 0;
  std::uint64_t bytes_rx = 0;
  std::uint64_t created_at_ms = 0;
  std::optional<std::uint64_t> expires_at_ms;
  /// Why the latest connection the host did not carry carried nothing: the host's refusal
  /// of its stream (or the wait that ended without an answer).
  std::optional<std::string> last_error;
  /// The host refused a stream by a rule it applies to every connection of this forward
  /// ("last_error" says which): the forward no longer listens, and stays listed until it
  /// is closed.
  bool failed = false;

  friend bool operator==(const LocalPortForwardInfo&, const LocalPortForwardInfo&) = default;
};

/// Compact JSON text in declared key order.
std::string write_forward_info(const LocalPortForwardInfo& info);
/// Reads one info object; the reading rules' exact error texts.
Result<LocalPortForwardInfo> read_forward_info(std::string_view text);

/// How long a forwarded connection waits for the host to open its stream, unless asked.
inline constexpr std::uint64_t kTunnelOpenSecs = 15;

}  // namespace tavo::remote::client

namespace tavo::json {

template <>
inline constexpr auto record_fields<remote::client::LocalPortForwardInfo> = FieldTable{
    required("tunnel_id", &remote::client::LocalPortForwardInfo::tunnel_id),
    required("host_id", &remote::client::LocalPortForwardInfo::host_id),
    required("target_id", &remote::client::LocalPortForwardInfo::target_id),
    required("local_addr", &remote::client::LocalPortForwardInfo::local_addr),
    required("local_port", &remote::client::LocalPortForwardInfo::local_port),
    required("remote_host", &remote::client::LocalPortForwardInfo::remote_host),
    required("remote_port", &remote::client::LocalPortForwardInfo::remote_port),
    optional("label", &remote::client::LocalPortForwardInfo::label),
    required("active_streams", &remote::client::LocalPortForwardInfo::active_streams),
    required("total_connections", &remote::client::LocalPortForwardInfo::total_connections),
    required("bytes_tx", &remote::client::LocalPortForwardInfo::bytes_tx),
    required("bytes_rx", &remote::client::LocalPortForwardInfo::bytes_rx),
    required("created_at_ms", &remote::client::LocalPortForwardInfo::created_at_ms),
    optional("expires_at_ms", &remote::client::LocalPortForwardInfo::expires_at_ms),
    optional("last_error", &remote::client::LocalPortForwardInfo::last_error),
    defaulted("failed", &remote::client::LocalPortForwardInfo::failed, false),
};

template <>
inline constexpr std::string_view record_name<remote::client::LocalPortForwardInfo> = "LocalPortForwardInfo";

}  // namespace tavo::json
