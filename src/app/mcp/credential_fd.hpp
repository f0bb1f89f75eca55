#pragma once
// The one-time credential a launcher hands the standard-input bridge: the number of an
// inherited descriptor in TAVO_MCP_CRED_FD, the descriptor carrying {"host_id", "pin"}.
// The PIN goes to a one-time PIN map (gateway_switch.hpp), which the bridge hands to the
// state it builds, for the next connect of that host; it is never stored, logged or named
// in a diagnostic.
//
// Only a pipe or a regular file is read, without blocking, within a deadline and to a
// bound, so that a writer that never closes or a descriptor of another kind cannot stall
// the bridge; the descriptor is closed whatever it held.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tavo::app {
class McpOneTimePins;
}

namespace tavo::app::mcp {

inline constexpr const char* kMcpCredFdEnv = "TAVO_MCP_CRED_FD";
inline constexpr std::size_t kMaxCredentialBytes = 4096;
inline constexpr std::chrono::milliseconds kCredentialReadDeadline{2000};

/// A host id and its PIN, both trimmed. The text is wiped when the value goes.
struct McpFdCredential {
  std::string host_id;
  std::string pin;
  McpFdCredential() = default;
  McpFdCredential(McpFdCredential&&) noexcept = default;
  McpFdCredential& operator=(McpFdCredential&&) noexcept = default;
  ~McpFdCredential();
};

/// The credential in `bytes`: one JSON object with the strings "host_id" and "pin".
/// Errors name the fault and never the content.
Result<McpFdCredential> parse_mcp_credential(std::string_view bytes);

/// The header a bridge hands its credential on to a running gateway with, on a connection
/// where the gateway proved that it holds the token, and the gateway's answer header
/// value once a connect made for that very request took the PIN (without it the bridge
/// keeps the PIN for its next line).
inline constexpr std::string_view kOneTimePinHeader = "Tavo-One-Time-Pin";
inline constexpr std::string_view kOneTimePinTaken = "taken";

/// The header value: base64 of {"host_id": ..., "pin": ...} (no line break can reach the
/// head). Wipe it after use.
std::string mcp_credential_header_value(std::string_view host_id, std::string_view pin);

/// The credential of a header value made by mcp_credential_header_value. Errors name the
/// fault, never the content: not base64, larger than kMaxCredentialBytes, as
/// parse_mcp_credential.
Result<McpFdCredential> read_mcp_credential_header(std::string_view value);

/// Reads descriptor `fd` (a pipe or a regular file only) without blocking until its end,
/// `deadline` or kMaxCredentialBytes + 1 bytes, then closes it, whatever it is. What was
/// read by the deadline counts. Errors: not open, neither a pipe nor a regular file, larger
/// than kMaxCredentialBytes.
Result<std::string> read_credential_descriptor(int fd, std::chrono::milliseconds deadline);

/// Takes TAVO_MCP_CRED_FD out of the environment (call it before any thread starts) and,
/// when it names a descriptor of 3 or more, reads the credential there and keeps its PIN
/// in `pins` for the next connect of its host. A value that is not UTF-8 stays in the environment; a
/// value that is not a number or names 0, 1, 2 or a negative number leaves every
/// descriptor alone. The one diagnostic line for a credential that was ignored, if any.
std::optional<std::string> take_mcp_credential_from_environment(
    McpOneTimePins& pins, std::chrono::milliseconds deadline = kCredentialReadDeadline);

}  // namespace tavo::app::mcp
